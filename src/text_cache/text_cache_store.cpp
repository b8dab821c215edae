#include "text_cache/text_cache_store.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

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

std::string folder_prefix(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

std::vector<std::string> collect_text_cache_keys_with_prefix(const TextCacheIndex& index, const std::string& prefix) {
  std::vector<std::string> keys;
  for (auto it = index.entries.lower_bound(prefix); it != index.entries.end() && it->first.starts_with(prefix); ++it) {
    keys.push_back(it->first);
  }
  return keys;
}

std::vector<std::pair<std::string, TextCacheEntry>> collect_text_cache_renamed_entries(const TextCacheIndex& index,
                                                                                       const std::string& prefix) {
  std::vector<std::pair<std::string, TextCacheEntry>> out;
  for (auto it = index.entries.lower_bound(prefix); it != index.entries.end() && it->first.starts_with(prefix); ++it) {
    out.emplace_back(it->first, it->second);
  }
  return out;
}

void delete_content_file(const fs::path& root, const TextCacheEntry& entry) {
  if (!is_content_name(entry.text_hash)) return;
  std::error_code ec;
  fs::remove(text_cache_content_dir(root) / (entry.text_hash + ".txt"), ec);
}

}  // namespace

fs::path text_cache_index_path(const fs::path& root) {
  return root / kProjectDataDirName / "text_cache" / "index.json";
}

fs::path text_cache_content_dir(const fs::path& root) { return root / kProjectDataDirName / "text_cache" / "content"; }

TextCacheIndex load_text_cache_index(const fs::path& root) {
  const fs::path path = text_cache_index_path(root);
  if (!path_metadata_ok(path)) return new_index();
  auto loaded = load_json_or_default<TextCacheIndex>(path, "text cache index");
  if (!loaded || loaded->version != kTextCacheVersion) return new_index();
  return std::move(*loaded);
}

Status save_text_cache_index(const fs::path& root, const TextCacheIndex& index) {
  if (!path_metadata_ok(root)) return fail(fmt::format("Root path does not exist: {}", root.native()));
  std::error_code ec;
  fs::create_directories(root / kProjectDataDirName / "text_cache", ec);
  if (ec) return fail(fmt::format("Failed to create cache dir: {}", os_error_text(ec)));
  const std::string text = serialize_text_cache_index_pretty(index);
  if (auto st = write_atomic(text_cache_index_path(root), text); !st) {
    return fail(fmt::format("Failed to write index: {}", st.error()));
  }
  return {};
}

std::optional<std::string> get_cached_text_in(const fs::path& root, const TextCacheIndex& index,
                                              std::string_view path) {
  const auto it = index.entries.find(std::string(path));
  if (it == index.entries.end() || !is_content_name(it->second.text_hash)) return std::nullopt;
  auto text = read_utf8_file(text_cache_content_dir(root) / (it->second.text_hash + ".txt"));
  if (!text) return std::nullopt;
  return std::move(text->bytes);
}

std::optional<std::string> get_cached_text(const fs::path& root, std::string_view path) {
  return get_cached_text_in(root, load_text_cache_index(root), path);
}

void rename_text_cache_entry(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  TextCacheIndex index = load_text_cache_index(root);
  auto node = index.entries.extract(old_path);
  if (node.empty()) return;
  index.entries.insert_or_assign(new_path, std::move(node.mapped()));
  (void)save_text_cache_index(root, index);
}

void rename_text_cache_folder(const fs::path& root, const std::string& old_folder, const std::string& new_folder) {
  TextCacheIndex index = load_text_cache_index(root);
  const auto moved = collect_text_cache_renamed_entries(index, folder_prefix(old_folder));
  if (moved.empty()) return;
  // Removed first, so that a new key equal to another moved key's old one
  // is not taken away again.
  for (const auto& [key, entry] : moved) index.entries.erase(key);
  for (const auto& [key, entry] : moved) {
    index.entries.insert_or_assign(new_folder + key.substr(old_folder.size()), entry);
  }
  (void)save_text_cache_index(root, index);
}

void remove_text_cache_entry(const fs::path& root, const std::string& path) {
  TextCacheIndex index = load_text_cache_index(root);
  auto node = index.entries.extract(path);
  if (node.empty()) return;
  delete_content_file(root, node.mapped());
  (void)save_text_cache_index(root, index);
}

void remove_text_cache_folder(const fs::path& root, const std::string& folder) {
  TextCacheIndex index = load_text_cache_index(root);
  const auto keys = collect_text_cache_keys_with_prefix(index, folder_prefix(folder));
  if (keys.empty()) return;
  for (const auto& key : keys) {
    auto node = index.entries.extract(key);
    if (!node.empty()) delete_content_file(root, node.mapped());
  }
  (void)save_text_cache_index(root, index);
}

}  // namespace velna
