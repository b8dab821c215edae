#pragma once
// The document text cache of a project: .velna.nosync/text_cache/index.json
// (path to entry) and one content file per distinct extracted text,
// content/<text_hash>.txt. Nothing is kept in memory: each operation loads the
// index, changes its own copy and saves it when it changed something. The
// upkeep hooks below are called after a file was renamed or deleted; they
// report nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/text_cache_records.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::uint32_t kTextCacheVersion = 2;

std::filesystem::path text_cache_index_path(const std::filesystem::path& root);
std::filesystem::path text_cache_content_dir(const std::filesystem::path& root);

// The stored index; a missing, unreadable, corrupt or outdated file gives a
// new empty index (a corrupt one is backed up first). Never fails.
TextCacheIndex load_text_cache_index(const std::filesystem::path& root);
Status save_text_cache_index(const std::filesystem::path& root, const TextCacheIndex& index);

// The cached text of a document (no freshness test, no extraction), or none.
std::optional<std::string> get_cached_text(const std::filesystem::path& root, std::string_view path);
// The same with an index the caller loaded once for many lookups.
std::optional<std::string> get_cached_text_in(const std::filesystem::path& root, const TextCacheIndex& index,
                                              std::string_view path);

void rename_text_cache_entry(const std::filesystem::path& root, const std::string& old_path,
                             const std::string& new_path);
// Every key below the old folder ("old/...") moves below the new one.
void rename_text_cache_folder(const std::filesystem::path& root, const std::string& old_folder,
                              const std::string& new_folder);
// Also deletes the entry's content file.
void remove_text_cache_entry(const std::filesystem::path& root, const std::string& path);
void remove_text_cache_folder(const std::filesystem::path& root, const std::string& folder);

}  // namespace velna
