#include "graph/graph_updates.hpp"

#include <algorithm>

#include "file_types/file_kind.hpp"
#include "graph/graph_build.hpp"
#include "platform/file_read.hpp"
#include "records/json/datetime.hpp"

namespace velna {
namespace fs = std::filesystem;

void stamp_graph_index(GraphIndex& graph) { graph.updated_at = format_datetime_offset(utc_now()); }

bool update_graph_file(GraphIndex& graph, const fs::path& root, const std::string& key) {
  if (!path_metadata_ok(root / key)) {
    remove_graph_file(graph, root, key);
    return true;
  }
  const FileKind kind = file_kind_for_path(key);
  if (kind == FileKind::Other) return false;
  const auto old = graph.files.find(key);
  const bool was_indexed = old != graph.files.end();

  if (kind == FileKind::Pdf || kind == FileKind::Image || kind == FileKind::Docx) {
    if (!was_indexed) graph.files.emplace(key, placeholder_graph_entry(file_kind_name(kind)));
  } else {
    auto text = read_indexable_text(root / key, kind);
    if (!text) return false;
    FileGraphEntry entry = parsed_graph_entry(file_kind_name(kind), *text);
    if (was_indexed && old->second.content_hash == entry.content_hash) return false;
    // Another file type changes how other links match this file by name.
    const bool same_type = was_indexed && old->second.file_type == entry.file_type;
    graph.files.insert_or_assign(key, std::move(entry));
    stamp_graph_index(graph);
    if (same_type) {
      recompute_links_of_file(graph, root, key);
    } else {
      recompute_graph_links(graph, root);
    }
    return true;
  }
  stamp_graph_index(graph);
  if (was_indexed) {
    recompute_links_of_file(graph, root, key);
  } else {
    recompute_graph_links(graph, root);
  }
  return true;
}

void remove_graph_file(GraphIndex& graph, const fs::path& root, const std::string& key) {
  graph.files.erase(key);
  stamp_graph_index(graph);
  recompute_graph_links(graph, root);
}

void remove_graph_folder(GraphIndex& graph, const fs::path& root, const std::string& folder) {
  std::string prefix = folder;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  graph.files.erase(prefix);
  prefix += '/';
  std::erase_if(graph.files, [&](const auto& item) { return item.first.starts_with(prefix); });
  stamp_graph_index(graph);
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
  stamp_graph_index(graph);
}

void rename_graph_folder(GraphIndex& graph, const std::string& old_folder, const std::string& new_folder) {
  const std::string prefix = old_folder + "/";
  std::vector<std::string> moved;
  if (graph.files.contains(old_folder)) moved.push_back(old_folder);
  for (auto it = graph.files.lower_bound(prefix); it != graph.files.end() && it->first.starts_with(prefix); ++it) {
    moved.push_back(it->first);
  }
  std::vector<std::pair<std::string, FileGraphEntry>> entries;
  for (const auto& key : moved) {
    auto node = graph.files.extract(key);
    entries.emplace_back(new_folder + key.substr(old_folder.size()), std::move(node.mapped()));
  }
  for (auto& [key, entry] : entries) graph.files.insert_or_assign(std::move(key), std::move(entry));
  stamp_graph_index(graph);
}

}  // namespace velna
