/*
 * Maps document paths to index entries and entries to text files named by the SHA-256 of their
 * content, so a lookup goes from path to entry to hash to file. Functions that change stored
 * entries first take hold_index, then load the index, edit that copy and pass it to
 * save_text_cache_index, which takes no lock itself. get_document_text instead works on an
 * unlocked copy and hands its one changed entry to merge_text_cache_entries. Removals also delete
 * the text files that no entry left in the edited index names.
 */
#include "text_cache/text_cache_store.hpp"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/project_dir.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"
#include "text_cache/document_extractor.hpp"
#include "text_cache/text_extraction.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Carries the current version, because load_text_cache_index discards an index with a different
// one.
TextCacheIndex new_index() { return TextCacheIndex{kTextCacheVersion, {}}; }

// A text hash names a content file only when it is 64 lower-case hex digits,
// so an entry can never point a read or a deletion elsewhere.
bool is_content_name(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (const char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The closing slash keeps "docs" from matching "docs2/a.pdf". An empty folder gives "/", not an
// empty prefix that would match every key.
std::string folder_prefix(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// Keys with the same prefix stand together in the ordered map, so the walk starts at the first
// possible one and stops at the first that differs. With prefix "a/" and keys "a.pdf", "a/x.pdf",
// "a/y.pdf" and "b.pdf" it returns the middle two. The keys are copied so that the caller can take
// entries out of the index afterwards.
std::vector<std::string> collect_text_cache_keys_with_prefix(const TextCacheIndex& index, const std::string& prefix) {
  std::vector<std::string> keys;
  for (auto it = index.entries.lower_bound(prefix); it != index.entries.end() && it->first.starts_with(prefix); ++it) {
    keys.push_back(it->first);
  }
  return keys;
}

// The same walk, but it copies the entries as well, since the folder rename erases them from the
// index before it puts them back under new keys.
std::vector<std::pair<std::string, TextCacheEntry>> collect_text_cache_renamed_entries(const TextCacheIndex& index,
                                                                                       const std::string& prefix) {
  std::vector<std::pair<std::string, TextCacheEntry>> out;
  for (auto it = index.entries.lower_bound(prefix); it != index.entries.end() && it->first.starts_with(prefix); ++it) {
    out.emplace_back(it->first, it->second);
  }
  return out;
}

constexpr std::string_view kTextCacheIndexRel = ".velna.nosync/text_cache/index.json";
constexpr std::string_view kCacheRel = ".velna.nosync/text_cache";
constexpr std::string_view kContentRel = ".velna.nosync/text_cache/content";

std::string content_file(std::string_view text_hash) { return fmt::format("{}/{}.txt", kContentRel, text_hash); }

// Deletes the content files of removed entries that no remaining entry names:
// two documents with the same text share one file.
void delete_unshared_content(const fs::path& root, const TextCacheIndex& index,
                             const std::vector<TextCacheEntry>& removed) {
  auto dir = open_project_dir(root);
  if (!dir) return;
  // The removed entries must already be out of the index, or their own hashes would count as still
  // named and no file would go. If a.pdf and b.docx share a text, removing a.pdf alone keeps the
  // file.
  std::set<std::string_view> still_named;
  for (const auto& [key, entry] : index.entries) still_named.insert(entry.text_hash);
  for (const auto& entry : removed) {
    if (!is_content_name(entry.text_hash) || still_named.contains(entry.text_hash)) continue;
    (void)remove_file(*dir, content_file(entry.text_hash), Links::None);
  }
}

// A load-change-save of the index: this process's lock for the project,
// then the index's cross-process lock (made when the cache folder exists;
// a project without a cache has nothing to guard yet).
struct IndexHold {
  // Members are destroyed in reverse order, so the file lock is released before the mutex, the
  // opposite of the order in which hold_index takes them.
  std::unique_lock<std::mutex> local;
  std::optional<FileLockGuard> shared;
};

// The mutex is not recursive: while a hold lives, its owner must not call merge_text_cache_entries
// or another function that takes one, and so saves directly. If the file lock cannot be had, a
// warning is printed and the change goes on under the mutex alone.
IndexHold hold_index(const fs::path& root) {
  IndexHold hold{std::unique_lock(text_cache_lock(root)), std::nullopt};
  auto dir = open_project_dir(root);
  if (dir && store_file_exists(*dir, kCacheRel)) {
    auto lock = acquire_file_lock(*dir, kTextCacheIndexRel);
    if (lock) {
      hold.shared.emplace(std::move(*lock));
    } else {
      print_line(fmt::format("Warning: {}", lock.error()));
    }
  }
  return hold;
}

}  // namespace

std::mutex& text_cache_lock(const fs::path& root) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  // Guards only the table lookup. The returned reference stays valid after it is released because
  // no slot is ever erased or replaced.
  std::lock_guard guard(table_mutex);
  // Normalizing makes "/p/./x" and "/p/x" share one mutex. It works on the path text alone and
  // does not resolve links.
  auto& slot = locks[root.lexically_normal().native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

fs::path text_cache_index_path(const fs::path& root) {
  return project_data_dir(root) / "text_cache" / "index.json";
}

fs::path text_cache_content_dir(const fs::path& root) { return project_data_dir(root) / "text_cache" / "content"; }

TextCacheIndex load_text_cache_index(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, kTextCacheIndexRel)) return new_index();
  auto loaded = load_json_or_default<TextCacheIndex>(*dir, kTextCacheIndexRel, "text cache index");
  // An index of another version is dropped whole, not converted, and the next save overwrites it.
  if (!loaded || loaded->version != kTextCacheVersion) return new_index();
  return std::move(*loaded);
}

// The caller must hold the index lock when others may be changing the index. The cache folder is
// created here, so on a project's first save hold_index may have found no folder to lock in.
Status save_text_cache_index(const fs::path& root, const TextCacheIndex& index) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto made = make_folders(*dir, kCacheRel, Links::None); !made) {
    return fail(fmt::format("Failed to create cache dir: {}", made.error()));
  }
  const std::string text = serialize_text_cache_index_pretty(index);
  if (auto st = write_atomic(*dir, kTextCacheIndexRel, text); !st) {
    return fail(fmt::format("Failed to write index: {}", st.error()));
  }
  return {};
}

std::optional<TextCacheEntry> get_text_cache_entry(const fs::path& root, std::string_view path) {
  TextCacheIndex index = load_text_cache_index(root);
  // The index is a private copy, so the entry can be moved out of it instead of being copied.
  auto node = index.entries.extract(std::string(path));
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<std::string> read_content_text(const fs::path& root, std::string_view text_hash) {
  if (!is_content_name(text_hash)) return std::nullopt;
  auto dir = open_project_dir(root);
  if (!dir) return std::nullopt;
  auto text = read_whole(*dir, content_file(text_hash), Links::None);
  // A file changed or cut short behind our back is as good as missing.
  if (!text || sha256_hex(*text) != text_hash || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The hash must be the lower-case SHA-256 of this text. It is not checked here, but
// read_content_text returns nothing for a file whose name and content disagree.
Status write_content_text(const fs::path& root, std::string_view text, std::string_view text_hash) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto made = make_folders(*dir, kContentRel, Links::None); !made) {
    return fail(fmt::format("Failed to create content dir: {}", made.error()));
  }
  if (auto st = write_atomic(*dir, content_file(text_hash), text); !st) {
    return fail(fmt::format("Failed to write cached text: {}", st.error()));
  }
  return {};
}

// Loads the index again under the lock, so entries stored since the caller's own load survive. If
// the caller started from a, changed it, and b was added meanwhile, the result holds the new a and
// b. For the same key, the later merge wins.
Status merge_text_cache_entries(const fs::path& root, const TextCacheEntries& changed) {
  const IndexHold hold = hold_index(root);
  TextCacheIndex index = load_text_cache_index(root);
  for (const auto& [key, entry] : changed) index.entries.insert_or_assign(key, entry);
  return save_text_cache_index(root, index);
}

std::optional<std::string> get_cached_text_in(const fs::path& root, const TextCacheIndex& index,
                                              std::string_view path) {
  const auto it = index.entries.find(std::string(path));
  if (it == index.entries.end()) return std::nullopt;
  return read_content_text(root, it->second.text_hash);
}

std::optional<std::string> get_cached_text(const fs::path& root, std::string_view path) {
  return get_cached_text_in(root, load_text_cache_index(root), path);
}

Result<std::string> get_document_text(const fs::path& root, std::string_view path) {
  return get_document_text(root, path, default_extract_limits());
}

Result<std::string> get_document_text(const fs::path& root, std::string_view path, const ExtractLimits& limits) {
  // No lock is held from here until the merge, since an extraction may run for minutes under the
  // default time limit.
  TextCacheIndex index = load_text_cache_index(root);
  auto got = get_or_extract_text(root, path, index, limits);
  if (!got) return got.failure();
  // Only this document's entry can have changed; it is merged into the index
  // as stored now, which other work may have changed meanwhile.
  if (got->entry_changed) {
    const std::string key(path);
    (void)merge_text_cache_entries(root, TextCacheEntries{{key, index.entries.at(key)}});
  }
  return std::move(got->text);
}

// Only the index changes: the content file is named by its hash, not by the path. An entry already
// stored under the new path is replaced, and an unknown old path leaves the index file untouched.
void rename_text_cache_entry(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  const IndexHold hold = hold_index(root);
  TextCacheIndex index = load_text_cache_index(root);
  auto node = index.entries.extract(old_path);
  if (node.empty()) return;
  index.entries.insert_or_assign(new_path, std::move(node.mapped()));
  (void)save_text_cache_index(root, index);
}

void rename_text_cache_folder(const fs::path& root, const std::string& old_folder, const std::string& new_folder) {
  const IndexHold hold = hold_index(root);
  TextCacheIndex index = load_text_cache_index(root);
  const auto moved = collect_text_cache_renamed_entries(index, folder_prefix(old_folder));
  if (moved.empty()) return;
  // Removed first, so that a new key equal to another moved key's old one
  // is not taken away again.
  for (const auto& [key, entry] : moved) index.entries.erase(key);
  // The tail is cut by the length of old_folder as given, so both names must agree on a trailing
  // slash. From "docs" to "papers", "docs/a/x.pdf" loses 4 characters and becomes
  // "papers/a/x.pdf".
  for (const auto& [key, entry] : moved) {
    index.entries.insert_or_assign(new_folder + key.substr(old_folder.size()), entry);
  }
  (void)save_text_cache_index(root, index);
}

void remove_text_cache_entry(const fs::path& root, const std::string& path) {
  const IndexHold hold = hold_index(root);
  TextCacheIndex index = load_text_cache_index(root);
  auto node = index.entries.extract(path);
  if (node.empty()) return;
  // The entry has already left the index, as delete_unshared_content needs. If the save below
  // fails, the stored entry names a missing file, which reads as no cached text.
  delete_unshared_content(root, index, {node.mapped()});
  (void)save_text_cache_index(root, index);
}

void remove_text_cache_folder(const fs::path& root, const std::string& folder) {
  const IndexHold hold = hold_index(root);
  TextCacheIndex index = load_text_cache_index(root);
  const auto keys = collect_text_cache_keys_with_prefix(index, folder_prefix(folder));
  if (keys.empty()) return;
  // All entries are taken out before any file is deleted, so the hashes still in use are gathered
  // once, and a text shared only within this folder is deleted too.
  std::vector<TextCacheEntry> removed;
  for (const auto& key : keys) {
    auto node = index.entries.extract(key);
    if (!node.empty()) removed.push_back(std::move(node.mapped()));
  }
  delete_unshared_content(root, index, removed);
  (void)save_text_cache_index(root, index);
}

}  // namespace velna
