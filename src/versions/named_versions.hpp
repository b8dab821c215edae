#pragma once
// The user's names for versions, <root>/.velna.nosync/named_versions.json,
// newest first; no two records of one file share a name. Every operation
// loads the file, changes its own copy and writes it back whole with
// write_atomic, holding the file's cross-process lock from load to save.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/version_records.hpp"
#include "support/result.hpp"
#include "versions/version_clock.hpp"

namespace velna {

inline constexpr std::string_view kNamedVersionsFileName = "named_versions.json";

// The stored records; empty when absent, unreadable or corrupt (a corrupt
// file is copied aside first). Never fails.
NamedVersionsIndex load_named_versions(const std::filesystem::path& root);

// "Failed to write named versions: {}" and the errors of ensure_project_data_dir.
Status save_named_versions(const std::filesystem::path& root, const NamedVersionsIndex& index);

// "Version not found: {}", "Named version '{}' already exists for file '{}'",
// load and save errors; "Named versions could not be read; left as they are"
// when the stored file exists but could not be read or set aside.
Result<NamedVersion> add_named_version(const std::filesystem::path& root, const std::string& file_path,
                                       const std::string& version_id, const std::string& name,
                                       const std::optional<std::string>& label,
                                       const std::optional<std::string>& color, const VersionClock& clock = {});

// Changes the name and/or colour: "Named version not found: {}",
// "Named version '{}' already exists for this file".
Result<NamedVersion> edit_named_version(const std::filesystem::path& root, const std::string& id,
                                        const std::optional<std::string>& name,
                                        const std::optional<std::string>& color);

// True when a record with the id was removed.
Result<bool> remove_named_version(const std::filesystem::path& root, const std::string& id);

// Rewrites the file path of every record naming exactly the old path; saves
// only when one changed. Answers how many changed.
Result<std::size_t> rename_named_versions_path(const std::filesystem::path& root, const std::string& old_path,
                                               const std::string& new_path);

// The same for several (old, new) moves in order, with one load and one save.
Result<std::size_t> rename_named_versions_paths(const std::filesystem::path& root,
                                                const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace velna
