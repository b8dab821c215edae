#include "graph/graph_updates.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "file_types/file_kind.hpp"
#include "graph/graph_build.hpp"
#include "graph/key_change_reach.hpp"
#include "platform/file_read.hpp"
#include "records/json/datetime.hpp"
#include "state/walkers.hpp"
#include "support/parallel_for.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Past this share of the index (one file in N, and at least a few files)
// changed at once, one full recompute costs less than taking out and
// putting back what each changed file contributes.
constexpr size_t kShareRecomputedWhole = 32;
constexpr size_t kFilesAlwaysRecomputedInPlace = 8;
// Most threads that read files again at once, and the files worth a thread.
constexpr unsigned kMaxRereadThreads = 8;
constexpr size_t kFilesPerRereadThread = 8;

bool is_placeholder_kind(FileKind kind) {
  return kind == FileKind::Pdf || kind == FileKind::Image || kind == FileKind::Docx;
}

// What re-reading one file did to its entry.
enum class EntryChange { None, Content, Keys };

// A file's entry as it is on disk; none for a kind that is not parsed, a
// file that cannot be read, or a text whose hash is `current_hash` (the
// entry there stands). Changes no graph: safe on any thread.
std::optional<FileGraphEntry> read_graph_entry(const fs::path& root, const std::string& key, FileKind kind,
                                               const SharedText* current_hash = nullptr) {
  if (kind == FileKind::Other || is_placeholder_kind(kind)) return std::nullopt;
  auto text = read_indexable_text(root, key, kind);
  if (!text) return std::nullopt;
  if (current_hash && *current_hash == compute_content_hash(*text)) return std::nullopt;
  FileGraphEntry entry = parsed_graph_entry(file_kind_name(kind), *text);
  leave_out_conflict_copy_links(key, entry);
  return entry;
}

// Puts a file's entry as read (read_graph_entry) into the index without
// recomputing anything; a replaced entry is moved to `replaced` when given.
EntryChange put_read_entry(GraphIndex& graph, const std::string& key, FileKind kind,
                           std::optional<FileGraphEntry> entry, FileGraphEntry* replaced = nullptr) {
  if (kind == FileKind::Other) return EntryChange::None;
  const auto old = graph.files.find(key);
  const bool was_indexed = old != graph.files.end();
  if (is_placeholder_kind(kind)) {
    if (was_indexed) return EntryChange::None;
    graph.files.emplace(key, placeholder_graph_entry(file_kind_name(kind)));
    return EntryChange::Keys;
  }
  if (!entry) return EntryChange::None;
  if (was_indexed && old->second.content_hash == entry->content_hash) return EntryChange::None;
  // Another file type changes how other links match this file by name.
  const bool same_type = was_indexed && old->second.file_type == entry->file_type;
  if (was_indexed && replaced) *replaced = std::move(old->second);
  graph.files.insert_or_assign(key, std::move(*entry));
  return same_type ? EntryChange::Content : EntryChange::Keys;
}

// Re-reads one existing file into the index without recomputing anything.
EntryChange reread_file(GraphIndex& graph, const fs::path& root, const std::string& key,
                        FileGraphEntry* replaced = nullptr) {
  const FileKind kind = file_kind_for_path(key);
  return put_read_entry(graph, key, kind, read_graph_entry(root, key, kind), replaced);
}

// One step of a refresh, in the order the paths were given: a folder's keys
// that are gone, a path that is gone, or a file to read again.
struct RefreshStep {
  enum class Kind { DropMissingBelow, DropAt, Reread } kind;
  std::string path;
  std::set<std::string> present;  // DropMissingBelow: the files found below
};

// Removes the entry of the key and of every key below it as a folder.
bool remove_keys_at(GraphIndex& graph, const std::string& path) {
  const size_t before = graph.files.size();
  graph.files.erase(path);
  const std::string prefix = path + "/";
  for (auto it = graph.files.lower_bound(prefix); it != graph.files.end() && it->first.starts_with(prefix);) {
    it = graph.files.erase(it);
  }
  return graph.files.size() != before;
}

// Whether a link leads to `path`, or below it as a folder: to a key, or to a
// file the graph holds no key for.
bool links_lead_at_or_below(const GraphIndex& graph, const std::string& path) {
  if (graph.backlinks.contains(path)) return true;
  const std::string prefix = path + "/";
  const auto it = graph.backlinks.lower_bound(prefix);
  return it != graph.backlinks.end() && it->first.starts_with(prefix);
}

// Whether a link leads below `prefix` to a file no longer there.
bool links_lead_to_missing_below(const GraphIndex& graph, const std::string& prefix,
                                 const std::set<std::string>& present) {
  for (auto it = graph.backlinks.lower_bound(prefix); it != graph.backlinks.end() && it->first.starts_with(prefix);
       ++it) {
    if (!present.contains(it->first.str())) return true;
  }
  return false;
}

// Whether recomputing `files` files' links in place costs less than one
// full recompute.
bool worth_recomputing_in_place(const GraphIndex& graph, size_t files) {
  return files <= std::max(kFilesAlwaysRecomputedInPlace, graph.files.size() / kShareRecomputedWhole);
}

// After `key` came into the files map or left it: its own links, and those
// of the files whose links may lead elsewhere now (`reaching`), are
// resolved again; the rest of the graph stands.
void recompute_around_key(GraphIndex& graph, const fs::path& root, const std::string& key,
                          const std::vector<SharedText>& reaching) {
  if (!worth_recomputing_in_place(graph, reaching.size() + 1)) return recompute_graph_links(graph, root);
  // The key's records are searched for everywhere (it has no old entry to
  // tell where); the other files' entries stand, so their tags are known.
  std::vector<ChangedGraphFile> changed{{key, nullptr}};
  for (const SharedText& source : reaching) {
    const auto it = graph.files.find(source);
    if (it != graph.files.end()) changed.push_back({source.str(), &it->second});
  }
  recompute_links_of_files(graph, root, std::move(changed));
}

}  // namespace

void stamp_graph_index(GraphIndex& graph) { graph.updated_at = format_datetime_offset(utc_now()); }

bool update_graph_file(GraphIndex& graph, const fs::path& root, const std::string& key) {
  if (!path_metadata_ok(root / key)) {
    remove_graph_file(graph, root, key);
    return true;
  }
  const FileKind kind = file_kind_for_path(key);
  if (kind == FileKind::Other) return false;
  const bool was_indexed = graph.files.contains(key);
  FileGraphEntry old;
  const EntryChange change = reread_file(graph, root, key, &old);
  if (change == EntryChange::None && !is_placeholder_kind(kind)) return false;
  stamp_graph_index(graph);
  if (change == EntryChange::Keys && !was_indexed) {
    recompute_around_key(graph, root, key, files_reaching_added_key(graph.files, key));
  } else if (change == EntryChange::Keys || (change == EntryChange::None && !was_indexed)) {
    recompute_graph_links(graph, root);
  } else {
    recompute_links_of_file(graph, root, key, change == EntryChange::Content ? &old : nullptr);
  }
  return true;
}

bool refresh_graph_paths(GraphIndex& graph, const fs::path& root, const std::vector<std::string>& paths) {
  // What is on disk is looked at first, and every file is read and parsed
  // side by side; the graph then takes the steps in the paths' order.
  std::vector<RefreshStep> steps;
  for (const std::string& path : std::set<std::string>(paths.begin(), paths.end())) {
    const fs::path full = root / path;
    std::error_code ec;
    if (fs::is_directory(full, ec)) {
      // Every file, of any kind: a link may lead to one the graph holds no key for.
      std::vector<std::string> found = walk_all_files(full, root);
      steps.push_back({RefreshStep::Kind::DropMissingBelow, path, std::set<std::string>(found.begin(), found.end())});
      for (std::string& key : found) steps.push_back({RefreshStep::Kind::Reread, std::move(key), {}});
    } else if (!path_metadata_ok(full)) {
      steps.push_back({RefreshStep::Kind::DropAt, path, {}});
    } else {
      steps.push_back({RefreshStep::Kind::Reread, path, {}});
    }
  }
  std::vector<FileKind> kinds(steps.size(), FileKind::Other);
  std::vector<std::optional<FileGraphEntry>> entries(steps.size());
  std::vector<char> stood(steps.size(), 0);  // the entry there was kept as it is
  // The graph is only looked at here (the caller holds its lock): a text
  // that hashes as its entry says is not parsed again.
  parallel_for(steps.size(), worker_threads(kMaxRereadThreads), kFilesPerRereadThread, [&](size_t i) {
    if (steps[i].kind != RefreshStep::Kind::Reread) return;
    kinds[i] = file_kind_for_path(steps[i].path);
    const auto current = graph.files.find(steps[i].path);
    entries[i] = read_graph_entry(root, steps[i].path, kinds[i],
                                  current == graph.files.end() ? nullptr : &current->second.content_hash);
    stood[i] = current != graph.files.end() && !entries[i];
  });
  bool keys_changed = false;
  std::map<std::string, FileGraphEntry> reread;  // same key, same type, new content: the old entry
  for (size_t i = 0; i < steps.size(); ++i) {
    const RefreshStep& step = steps[i];
    switch (step.kind) {
      case RefreshStep::Kind::DropMissingBelow: {
        const std::string prefix = step.path + "/";
        for (auto it = graph.files.lower_bound(prefix); it != graph.files.end() && it->first.starts_with(prefix);) {
          if (step.present.contains(it->first.str())) {
            ++it;
          } else {
            it = graph.files.erase(it);
            keys_changed = true;
          }
        }
        keys_changed = keys_changed || links_lead_to_missing_below(graph, prefix, step.present);
        break;
      }
      case RefreshStep::Kind::DropAt:
        // A file without a key that links led to is gone as well as a key.
        keys_changed = remove_keys_at(graph, step.path) || links_lead_at_or_below(graph, step.path) || keys_changed;
        break;
      case RefreshStep::Kind::Reread: {
        // A file without a key that no link leads to yet may be new, and
        // links may lead to it now as they would to a new key.
        if (kinds[i] == FileKind::Other) {
          keys_changed = keys_changed || !graph.backlinks.contains(step.path);
          break;
        }
        FileGraphEntry old;
        // An entry kept as it stood but dropped by an earlier step is read again.
        const EntryChange change = stood[i] && !graph.files.contains(step.path)
                                       ? reread_file(graph, root, step.path, &old)
                                       : put_read_entry(graph, step.path, kinds[i], std::move(entries[i]), &old);
        switch (change) {
          case EntryChange::None: break;
          case EntryChange::Content: reread.try_emplace(step.path, std::move(old)); break;
          case EntryChange::Keys: keys_changed = true; break;
        }
        break;
      }
    }
  }
  if (!keys_changed && reread.empty()) return false;
  stamp_graph_index(graph);
  if (keys_changed ||
      reread.size() > std::max(kFilesAlwaysRecomputedInPlace, graph.files.size() / kShareRecomputedWhole)) {
    recompute_graph_links(graph, root);
  } else {
    std::vector<ChangedGraphFile> changed;
    for (const auto& [key, old] : reread) changed.push_back({key, &old});
    recompute_links_of_files(graph, root, std::move(changed));
  }
  return true;
}

void remove_graph_file(GraphIndex& graph, const fs::path& root, const std::string& key) {
  graph.files.erase(key);
  stamp_graph_index(graph);
  recompute_around_key(graph, root, key, files_reaching_removed_key(graph, key));
}

void remove_graph_folder(GraphIndex& graph, const fs::path& root, const std::string& folder) {
  std::string prefix = folder;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  remove_keys_at(graph, prefix);
  stamp_graph_index(graph);
  recompute_graph_links(graph, root);
}

void rename_graph_file(GraphIndex& graph, const std::string& old_key, const std::string& new_key) {
  const SharedText to(new_key);
  if (auto node = graph.files.extract(old_key); !node.empty()) {
    graph.files.insert_or_assign(to, std::move(node.mapped()));
  }
  if (auto node = graph.backlinks.extract(old_key); !node.empty()) {
    graph.backlinks.insert_or_assign(to, std::move(node.mapped()));
  }
  for (auto& [target, entries] : graph.backlinks) {
    for (auto& e : entries) {
      if (e.source == old_key) e.source = to;
    }
  }
  for (auto& b : graph.broken_links) {
    if (b.source == old_key) b.source = to;
  }
  for (auto& [tag, keys] : graph.tags_index) {
    for (auto& k : keys) {
      if (k == old_key) k = to;
    }
  }
  stamp_graph_index(graph);
}

void rename_graph_file_and_relink(GraphIndex& graph, const fs::path& root, const std::string& old_key,
                                  const std::string& new_key) {
  std::vector<SharedText> reaching = files_reaching_removed_key(graph, old_key);
  rename_graph_file(graph, old_key, new_key);
  // The file's own records now stand under its new key, which is resolved
  // again in any case.
  std::erase(reaching, old_key);
  for (SharedText& source : files_reaching_added_key(graph.files, new_key)) reaching.push_back(std::move(source));
  std::sort(reaching.begin(), reaching.end());
  reaching.erase(std::unique(reaching.begin(), reaching.end()), reaching.end());
  recompute_around_key(graph, root, new_key, reaching);
}

void rename_graph_folder(GraphIndex& graph, const std::string& old_folder, const std::string& new_folder) {
  const std::string prefix = old_folder + "/";
  std::vector<SharedText> moved;
  if (graph.files.contains(old_folder)) moved.emplace_back(old_folder);
  for (auto it = graph.files.lower_bound(prefix); it != graph.files.end() && it->first.starts_with(prefix); ++it) {
    moved.push_back(it->first);
  }
  std::vector<std::pair<SharedText, FileGraphEntry>> entries;
  for (const auto& key : moved) {
    auto node = graph.files.extract(key);
    entries.emplace_back(std::string(new_folder).append(key.view().substr(old_folder.size())), std::move(node.mapped()));
  }
  for (auto& [key, entry] : entries) graph.files.insert_or_assign(std::move(key), std::move(entry));
  stamp_graph_index(graph);
}

}  // namespace velna
