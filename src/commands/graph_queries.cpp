// The link-graph commands that read or change only the index: queries,
// rebuilds, wiki-link resolution, external tags and the rename scan.
#include <fmt/format.h>

#include <string_view>

#include "commands/graph_bodies.hpp"
#include "commands/project_paths.hpp"
#include "file_types/file_kind.hpp"
#include "graph/external_tags_record.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_rebuild.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "graph/link_edits.hpp"
#include "graph/link_resolution.hpp"
#include "records/graph_records_text.hpp"
#include "records/json/writer.hpp"
#include "support/parallel_for.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr unsigned kQueryReplyThreads = 8;

}  // namespace

GraphIndex get_graph_index(AppState& state) {
  return with_current_graph(state, [](const GraphIndex& g) { return clone_graph_index(g); });
}

JsonText get_graph_index_text(AppState& state) {
  // Written straight from the shared index under its lock: no copy of it.
  return with_current_graph(state, [](const GraphIndex& g) {
    return JsonText{graph_index_text(g, false, worker_threads(kQueryReplyThreads))};
  });
}

std::string get_graph_updated_at(AppState& state) {
  return with_current_graph(state, [](const GraphIndex& g) { return g.updated_at; });
}

std::vector<BacklinkEntry> get_backlinks(AppState& state, const std::string& file_path) {
  return with_current_graph(state, [&](const GraphIndex& g) {
    const auto it = g.backlinks.find(file_path);
    return it == g.backlinks.end() ? std::vector<BacklinkEntry>{} : it->second;
  });
}

FileGraphContext get_file_graph_context(AppState& state, const std::string& file_path) {
  return with_current_graph(state, [&](const GraphIndex& g) {
    FileGraphContext c;
    if (const auto it = g.files.find(file_path); it != g.files.end()) {
      c.tags = it->second.tags;
      c.links = it->second.outgoing_links;
      c.headings = it->second.headings;
    }
    if (const auto it = g.backlinks.find(file_path); it != g.backlinks.end()) c.backlinks = it->second;
    for (const auto& b : g.broken_links) {
      if (b.source == file_path) c.broken_links.push_back(b);
    }
    return c;
  });
}

Result<JsonText> rebuild_graph_index_command(AppState& state) {
  auto text = rebuild_graph_index_text(state);
  if (!text) return text.failure();
  return JsonText{std::move(*text)};
}

Status rebuild_graph_index_streamed_command(AppState& state, const std::function<bool(std::string_view)>& stream) {
  return rebuild_graph_index_streamed(state, stream);
}

Status start_graph_rebuild_command(AppState& state, const AppHandle& app, bool only_when_stale) {
  auto emit = app.emit;
  return start_graph_rebuild(
      state,
      [emit] {
        if (emit) emit(kGraphRebuildCompleteEvent, "null");
      },
      only_when_stale);
}

Result<std::optional<std::string>> resolve_wiki_link_command(AppState& state, const std::string& target,
                                                             const std::optional<std::string>& source_path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return with_current_graph(state, [&](GraphIndex& g) -> std::optional<std::string> {
    // The page asks for links of text not saved yet: the target as written
    // there, resolved as the graph resolves that note's saved links. The
    // index's kept name tables answer it: a preview asks once per link, and
    // tables made anew (with a walk of the disk for a name the index lacks)
    // for each would cost every ask the whole project.
    const OutgoingLink link{target, target, std::nullopt, 0, "", LinkType::WikiLink};
    const LinkResolver resolver(*root, g.files, kept_lookup_tables(g));
    auto key = source_path ? resolver.resolve_link(*source_path, link) : resolver.resolve_wiki_link("", target);
    if (key) return key->str();
    return std::nullopt;
  });
}

Status update_external_tags(AppState& state, const std::string& file_path, const std::vector<std::string>& tags) {
  auto root = project_root(state);
  if (!root) return root.failure();
  // No file is touched, but the key must still name a place inside the project.
  if (!check_structural_path(file_path)) return fail(fmt::format("{}: {}", kPathEscapesRoot, file_path));
  if (names_app_file(fs::path(file_path))) return fail(std::string(kAppFilesRefused));
  with_current_graph(state, [&](GraphIndex& g) {
    auto [entry, created] = g.files.try_emplace(file_path);
    if (created) {
      entry->second = placeholder_graph_entry(file_kind_name(file_kind_for_path(file_path)));
    }
    entry->second.tags.assign(tags.begin(), tags.end());
    entry->second.tags_source = "external";
    compute_tags_index(g);
    stamp_graph_index(g);
    // The tags exist nowhere but in the graph until the saver writes it: a
    // small record of them is durable before the answer. Should it fail,
    // the whole index is written now instead.
    if (!write_external_tags_record(*root, g)) (void)save_graph_index(*root, g);
    graph_changed(state);
  });
  return {};
}

Result<std::vector<LinkReplacement>> scan_rename_link_updates_command(AppState& state, const std::string& old_path,
                                                                      const std::string& new_path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return with_current_graph(state, [&](GraphIndex& g) {
    recompute_graph_links(g, *root);
    return scan_rename_link_updates(g, *root, old_path, new_path);
  });
}

}  // namespace velna
