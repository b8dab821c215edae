#pragma once
// Each versioned file's "index.json" in its version folder: every version of
// the file, newest first. Read and written whole on every call; nothing is
// cached. No locks (see content_store.hpp).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flush_group.hpp"
#include "records/version_records.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kVersionIndexFileName = "index.json";

// The file's index; an empty index when it has no index file.
// "Failed to read version index: {}", "Failed to parse version index: {}",
// "Invalid file path: {}".
Result<FileVersionIndex> load_version_index(const std::filesystem::path& root, std::string_view file_path);

// Writes the index whole with write_atomic, creating the version folder.
// "Failed to serialize version index: {}", "Failed to write version index: {}".
// With `later`, the index is left unflushed in the group.
Status save_version_index(const std::filesystem::path& root, std::string_view file_path,
                          const FileVersionIndex& index, FlushGroup* later = nullptr);

// Removes the file's whole version folder; an absent folder is success. Never
// removes the versions folder or the data folder ("Invalid file path: {}").
// "Failed to delete version index directory: {}".
Status delete_version_dir(const std::filesystem::path& root, std::string_view file_path);

// The project-relative paths of all files with a version folder (one per
// folder, the key decoded; undecodable names skipped), in listing order.
// "Failed to read versions directory: {}", "Failed to read directory entry: {}".
Result<std::vector<std::string>> list_versioned_files(const std::filesystem::path& root);

// Every folder actually present in the versions folder (links to folders
// included), whatever its name decodes to; same errors as list_versioned_files.
Result<std::vector<std::filesystem::path>> list_version_dirs(const std::filesystem::path& root);

// The index stored in one version folder (empty when it has none); the
// errors of load_version_index.
Result<FileVersionIndex> load_index_in(const std::filesystem::path& version_dir);

}  // namespace velna
