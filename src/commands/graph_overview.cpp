// The whole graph to draw (get_graph_overview), made from flat arrays of
// node positions and kept until the index changes.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/graph_bodies.hpp"
#include "graph/graph_saver.hpp"
#include "records/json/writer.hpp"

namespace velna {
namespace {

// Which state of which index a kept reply was made from: the index is
// replaced whole only with its epoch moved, and every change to it moves
// its stamp.
struct OverviewKey {
  const GraphIndex* graph = nullptr;
  std::uint64_t epoch = 0;
  std::string updated_at;
  size_t files = 0, backlinks = 0, broken = 0;
  bool operator==(const OverviewKey&) const = default;
};

struct KeptOverview {
  std::mutex mutex;
  OverviewKey key;
  std::string text;
  bool held = false;
};

KeptOverview& kept_overview() {
  static KeptOverview* k = new KeptOverview();  // outlives detached threads at exit
  return *k;
}

std::string overview_text(const GraphIndex& g) {
  // Node i is the i-th file of the ordered map; a path's position is one
  // hash lookup, and an edge is a pair of positions.
  const size_t n = g.files.size();
  std::unordered_map<std::string_view, std::uint32_t> position;
  position.reserve(n * 2);
  for (const auto& [path, entry] : g.files) position.emplace(path.view(), static_cast<std::uint32_t>(position.size()));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (const auto& [target, entries] : g.backlinks) {
    const auto to = position.find(target.view());
    if (to == position.end()) continue;
    for (const auto& b : entries) {
      const auto from = position.find(b.source.view());
      if (from != position.end() && from->second != to->second) edges.emplace_back(from->second, to->second);
    }
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<std::uint32_t> out(n), in(n);
  for (const auto& [from, to] : edges) {
    ++out[from];
    ++in[to];
  }
  std::vector<std::pair<std::string_view, std::string_view>> unresolved;
  for (const auto& b : g.broken_links) {
    if (!b.target.view().starts_with("#")) unresolved.emplace_back(b.source.view(), b.target.view());
  }
  std::sort(unresolved.begin(), unresolved.end());
  unresolved.erase(std::unique(unresolved.begin(), unresolved.end()), unresolved.end());

  json::Writer w(false);
  w.reserve(n * 48 + edges.size() * 16);
  w.begin_object();
  w.key("nodes");
  w.begin_array();
  std::uint64_t orphans = 0;
  std::uint32_t i = 0;
  for (const auto& [path, entry] : g.files) {
    w.begin_object();
    w.key("path");
    w.string(path.view());
    w.key("tags");
    w.begin_array();
    for (const auto& t : entry.tags) w.string(t.view());
    w.end_array();
    w.key("links");
    w.u64(out[i]);
    w.key("backlinks");
    w.u64(in[i]);
    w.end_object();
    if (out[i] == 0 && in[i] == 0) ++orphans;
    ++i;
  }
  w.end_array();
  w.key("edges");
  w.begin_array();
  for (const auto& [from, to] : edges) {
    w.begin_array();
    w.u64(from);
    w.u64(to);
    w.end_array();
  }
  w.end_array();
  w.key("unresolved");
  w.begin_array();
  for (const auto& [source, target] : unresolved) {
    w.begin_object();
    w.key("source");
    w.string(source);
    w.key("target");
    w.string(target);
    w.end_object();
  }
  w.end_array();
  w.key("counts");
  w.begin_object();
  w.key("nodes");
  w.u64(n);
  w.key("edges");
  w.u64(edges.size());
  w.key("unresolved");
  w.u64(unresolved.size());
  w.key("orphans");
  w.u64(orphans);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace

JsonText get_graph_overview_text(AppState& state) {
  return with_current_graph(state, [&state](const GraphIndex& g) {
    const OverviewKey key{&g, state.graph_jobs->epoch.load(), g.updated_at, g.files.size(), g.backlinks.size(),
                          g.broken_links.size()};
    KeptOverview& kept = kept_overview();
    std::lock_guard lock(kept.mutex);
    if (!kept.held || !(kept.key == key)) {
      kept.text = overview_text(g);
      kept.key = key;
      kept.held = true;
    }
    return JsonText{kept.text};
  });
}

}  // namespace velna
