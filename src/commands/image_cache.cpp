#include "commands/image_cache.hpp"

#include <optional>
#include <vector>

#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

fs::path image_cache_index_path(const fs::path& root) {
  return project_data_dir(root) / "image_cache" / "index.json";
}

std::optional<json::Value> load_document(const fs::path& path) {
  if (!path_metadata_ok(path)) return std::nullopt;
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto value = json::parse_value(text->bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

json::Value* entries_of(json::Value& document) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find("entries");
  if (it == document.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace

void rename_image_cache_entry(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  const fs::path path = image_cache_index_path(root);
  auto document = load_document(path);
  if (!document) return;
  json::Value* entries = entries_of(*document);
  if (!entries) return;
  const auto it = entries->find(old_path);
  if (it == entries->end()) return;
  json::Value value = std::move(*it);
  entries->erase(it);
  (*entries)[new_path] = std::move(value);
  write_json_atomically(path, *document);
}

void rename_image_cache_prefix(const fs::path& root, const std::string& old_path, const std::string& new_path) {
  const fs::path path = image_cache_index_path(root);
  auto document = load_document(path);
  if (!document) return;
  json::Value* entries = entries_of(*document);
  if (!entries) return;
  const std::string prefix = !old_path.empty() && old_path.back() == '/' ? old_path : old_path + "/";
  std::vector<std::string> keys;
  for (const auto& item : entries->items()) {
    if (item.key().starts_with(prefix)) keys.push_back(item.key());
  }
  if (keys.empty()) return;
  std::vector<std::pair<std::string, json::Value>> moved;
  for (const auto& key : keys) {
    moved.emplace_back(new_path + key.substr(old_path.size()), std::move((*entries)[key]));
    entries->erase(key);
  }
  for (auto& [key, value] : moved) (*entries)[key] = std::move(value);
  write_json_atomically(path, *document);
}

void write_json_atomically(const fs::path& target, const json::Value& document) {
  std::string text;
  try {
    text = document.dump(2);
  } catch (const std::exception&) {
    return;  // text that cannot be written as JSON: nothing is written
  }
  (void)write_atomic(target, text);
}

}  // namespace velna
