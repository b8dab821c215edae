#include "graph/graph_updates.hpp"

#include <algorithm>

#include "file_types/file_kind.hpp"
#include "platform/file_read.hpp"
#include "records/json/datetime.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

void stamp(GraphIndex& graph) { graph.updated_at = format_datetime_offset(utc_now()); }

}  // namespace

void update_graph_file(GraphIndex& graph, const fs::path& root, const std::string& key) {
  if (!path_metadata_ok(root / key)) return remove_graph_file(graph, root, key);
  const FileKind kind = file_kind_for_path(key);
  if (kind != FileKind::Pdf && kind != FileKind::Image && kind != FileKind::Docx) return;
  if (!graph.files.contains(key)) {
    graph.files.emplace(key, FileGraphEntry{std::string(file_kind_name(kind)), {}, "none", {}, {}, ""});
  }
  stamp(graph);
  recompute_graph_links(graph, root);
}

void remove_graph_file(GraphIndex& graph, const fs::path& root, const std::string& key) {
  graph.files.erase(key);
  stamp(graph);
  recompute_graph_links(graph, root);
}

void rename_graph_file(GraphIndex& graph, const std::string& old_key, const std::string& new_key) {
  if (auto node = graph.files.extract(old_key); !node.empty()) {
    graph.files.insert_or_assign(new_key, std::move(node.mapped()));
  }
  if (auto node = graph.backlinks.extract(old_key); !node.empty()) {
    graph.backlinks.insert_or_assign(new_key, std::move(node.mapped()));
  }
  for (auto& [target, entries] : graph.backlinks) {
    for (auto& e : entries) {
      if (e.source == old_key) e.source = new_key;
    }
  }
  for (auto& b : graph.broken_links) {
    if (b.source == old_key) b.source = new_key;
  }
  for (auto& [tag, keys] : graph.tags_index) std::replace(keys.begin(), keys.end(), old_key, new_key);
  stamp(graph);
}

void recompute_graph_links(GraphIndex& graph, const fs::path&) {
  // What can be derived without reading the documents again: the tag index
  // from the entries' tags, and no link record from or to a file that is no
  // longer indexed.
  TagsIndexMap tags;
  for (const auto& [key, entry] : graph.files) {
    for (const auto& tag : entry.tags) tags[tag].push_back(key);
  }
  graph.tags_index = std::move(tags);
  std::erase_if(graph.backlinks, [&](const auto& item) { return !graph.files.contains(item.first); });
  for (auto& [target, entries] : graph.backlinks) {
    std::erase_if(entries, [&](const BacklinkEntry& e) { return !graph.files.contains(e.source); });
  }
  std::erase_if(graph.backlinks, [](const auto& item) { return item.second.empty(); });
  std::erase_if(graph.broken_links, [&](const BrokenLink& b) { return !graph.files.contains(b.source); });
}

Status save_graph_index(const fs::path& root, const GraphIndex& graph) {
  auto dir = ensure_project_data_dir(root);
  if (!dir) return dir.failure();
  return write_with_recovery(*dir / "graph_index.json", serialize_graph_index_pretty(graph), WriteMode::Quick);
}

}  // namespace velna
