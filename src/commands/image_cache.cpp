/*
 * Moves the keys of a stored JSON index when a file or folder is renamed, leaving their values as
 * they were. Both renames load the document under its file lock, edit its entries in memory and
 * write the whole document back before the lock is released. When nothing matches the old path
 * they return without writing.
 */
#include "commands/image_cache.hpp"

#include <optional>
#include <vector>

#include "encoding/utf8.hpp"
#include "state/atomic_store.hpp"
#include "state/json_loader.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The index as it is stored, held under its lock until the change is saved;
// none when there is no index (nothing is ever created) or it cannot be read.
struct HeldIndex {
  ProjectDir dir;
  FileLockGuard lock;
  json::Value document;
};

// The text is read only once the lock is held, so it cannot predate another holder's save. The
// guard moves into the result and lasts until the caller drops it.
std::optional<HeldIndex> load_document(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, kImageCacheIndexRel)) return std::nullopt;
  auto lock = acquire_file_lock(*dir, kImageCacheIndexRel);
  if (!lock) return std::nullopt;
  auto text = read_whole(*dir, kImageCacheIndexRel, Links::None);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto value = json::parse_value(*text);
  if (!value) return std::nullopt;
  return HeldIndex{std::move(*dir), std::move(*lock), std::move(*value)};
}

json::Value* entries_of(json::Value& document) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find("entries");
  if (it == document.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

void rename_image_cache_entry(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  auto held = load_document(root);
  if (!held) return;
  json::Value* entries = entries_of(held->document);
  if (!entries) return;
  const auto it = entries->find(old_path);
  if (it == entries->end()) return;
  json::Value value = std::move(*it);
  // The value was moved out first because erasing invalidates the iterator.
  entries->erase(it);
  (*entries)[new_path] = std::move(value);
  write_json_atomically(held->dir, kImageCacheIndexRel, held->document);
}

void rename_image_cache_prefix(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  auto held = load_document(root);
  if (!held) return;
  json::Value* entries = entries_of(held->document);
  if (!entries) return;
  // The slash keeps siblings out: "img" matches "img/a.png" but not "img2/a.png".
  const std::string prefix = !old_path.empty() && old_path.back() == '/' ? old_path : old_path + "/";
  std::vector<std::string> keys;
  for (const auto& item : entries->items()) {
    if (item.key().starts_with(prefix)) keys.push_back(item.key());
  }
  if (keys.empty()) return;
  std::vector<std::pair<std::string, json::Value>> moved;
  // Every match leaves the object before one is put back. Renaming "a" to "a/b" with keys "a/a"
  // and "a/b/a" would otherwise overwrite the second with the first before it had moved.
  for (const auto& key : keys) {
    moved.emplace_back(new_path + key.substr(old_path.size()), std::move((*entries)[key]));
    entries->erase(key);
  }
  for (auto& [key, value] : moved) (*entries)[key] = std::move(value);
  write_json_atomically(held->dir, kImageCacheIndexRel, held->document);
}

void write_json_atomically(const ProjectDir& dir, std::string_view rel, const json::Value& document) {
  std::string text;
  try {
    text = document.dump(2);
  } catch (const std::exception&) {
    return;  // text that cannot be written as JSON: nothing is written
  }
  (void)write_atomic(dir, rel, text);
}

}  // namespace velna
