#include "graph/graph_store.hpp"

#include <mutex>
#include <set>

#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Roots whose last graph save did not reach the file.
struct PendingSaves {
  std::mutex mutex;
  std::set<std::string> roots;
};

PendingSaves& pending_saves() {
  static PendingSaves* pending = new PendingSaves();  // outlives detached threads at exit
  return *pending;
}

void set_pending(const fs::path& root, bool pending) {
  PendingSaves& p = pending_saves();
  std::lock_guard lock(p.mutex);
  if (pending) {
    p.roots.insert(root.native());
  } else {
    p.roots.erase(root.native());
  }
}

}  // namespace

GraphIndex default_graph_index() {
  GraphIndex g;
  g.version = 1;
  return g;
}

GraphIndex load_graph_index(const std::string& root) {
  const auto path = fs::path(root) / ".velna.nosync" / "graph_index.json";
  if (!path_metadata_ok(path)) return default_graph_index();
  if (auto loaded = load_json_or_default<GraphIndex>(path, "graph index")) return std::move(*loaded);
  return default_graph_index();
}

Status save_graph_index(const fs::path& root, const GraphIndex& graph) {
  auto dir = ensure_project_data_dir(root);
  if (!dir) {
    set_pending(root, true);
    return dir.failure();
  }
  bool written = false;
  auto st = write_with_recovery(*dir / "graph_index.json", serialize_graph_index_pretty(graph), WriteMode::Quick,
                                &written);
  set_pending(root, !written);
  return st;
}

Status save_graph_index_after_change(const fs::path& root, const GraphIndex& graph, bool changed) {
  if (!changed && !graph_save_pending(root)) return {};
  return save_graph_index(root, graph);
}

bool graph_save_pending(const fs::path& root) {
  PendingSaves& p = pending_saves();
  std::lock_guard lock(p.mutex);
  return p.roots.contains(root.native());
}

}  // namespace velna
