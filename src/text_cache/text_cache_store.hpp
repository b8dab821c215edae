#pragma once
// The document text cache of a project: .velna.nosync/text_cache/index.json
// (path to entry) and one content file per distinct extracted text,
// content/<text_hash>.txt, written atomically and checked against its hash
// whenever it is read. Nothing is kept in memory: each operation loads the
// index, changes its own copy and saves it when it changed something. Every
// load-change-save runs under the project's text cache lock and the index's
// cross-process lock, so that concurrent scans, commands, hooks and other
// processes never drop each other's entries; long work (extraction) runs
// outside them and merges its entries afterwards. Every file is reached
// through the project folder handle with no link allowed on the way. The
// upkeep hooks below are called after a file was renamed or deleted; they
// report nothing.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "records/text_cache_records.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::uint32_t kTextCacheVersion = 2;

struct ExtractLimits;

// The lock of one project's index within this process (one per root path
// text). Held only around a load-change-save, never while a document is read.
std::mutex& text_cache_lock(const std::filesystem::path& root);

std::filesystem::path text_cache_index_path(const std::filesystem::path& root);
std::filesystem::path text_cache_content_dir(const std::filesystem::path& root);

// The stored index; a missing, unreadable, corrupt or outdated file gives a
// new empty index (a corrupt one is backed up first). Never fails.
TextCacheIndex load_text_cache_index(const std::filesystem::path& root);
Status save_text_cache_index(const std::filesystem::path& root, const TextCacheIndex& index);

// A copy of the document's entry in the stored index, or none.
std::optional<TextCacheEntry> get_text_cache_entry(const std::filesystem::path& root, std::string_view path);

// The text of the content file named by text_hash, or none when the name is
// not 64 lowercase hex digits, the file is missing or unreadable, is not
// UTF-8, or no longer hashes to its name.
std::optional<std::string> read_content_text(const std::filesystem::path& root, std::string_view text_hash);
// Writes a text's content file (created with its folder, replaced
// atomically): "Root path does not exist: {}", "Failed to create content dir:
// {}", "Failed to write cached text: {}".
Status write_content_text(const std::filesystem::path& root, std::string_view text, std::string_view text_hash);

// Under the lock: loads the stored index, puts these entries in it, saves it.
// The save's error, if any.
Status merge_text_cache_entries(const std::filesystem::path& root, const TextCacheEntries& changed);

// The cached text of a document (no freshness test, no extraction), or none.
std::optional<std::string> get_cached_text(const std::filesystem::path& root, std::string_view path);
// The same with an index the caller loaded once for many lookups.
std::optional<std::string> get_cached_text_in(const std::filesystem::path& root, const TextCacheIndex& index,
                                              std::string_view path);

// The document's text: from the cache when current, else extracted now (in
// the helper process, on the caller's thread) and cached. The index is saved
// when its entry changed; a failed save is ignored. Errors are those of
// get_or_extract_text. Takes the project's text cache lock only to merge.
Result<std::string> get_document_text(const std::filesystem::path& root, std::string_view path);
Result<std::string> get_document_text(const std::filesystem::path& root, std::string_view path,
                                      const ExtractLimits& limits);

void rename_text_cache_entry(const std::filesystem::path& root, const std::string& old_path,
                             const std::string& new_path);
// Every key below the old folder ("old/...") moves below the new one.
void rename_text_cache_folder(const std::filesystem::path& root, const std::string& old_folder,
                              const std::string& new_folder);
// Also deletes the entry's content file unless another entry still names it.
void remove_text_cache_entry(const std::filesystem::path& root, const std::string& path);
void remove_text_cache_folder(const std::filesystem::path& root, const std::string& folder);

}  // namespace velna
