#include "graph/graph_saver.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "graph/graph_store.hpp"
#include "support/background.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

struct SaveRequest {
  fs::path root;
  std::uint64_t generation = 0;
  Shared<GraphIndex> graph;
  std::shared_ptr<std::atomic<std::uint64_t>> current_generation;
  std::vector<GraphChange> changes;  // made while the graph was busy, in order
};

// One saver for the process; requests for the same project merge. Lock
// order: a graph lock, then this mutex (the hooks only try the graph lock
// while holding this one).
struct Saver {
  std::mutex mutex;
  bool running = false;
  std::optional<SaveRequest> request;
};

Saver& saver() {
  static Saver* s = new Saver();  // outlives detached threads at exit
  return *s;
}

// Takes the graph lock before the request, so that no hook can apply a later
// change while queued ones wait; applies the queue, serialises, and writes
// after releasing the lock. False when nothing was left to do.
bool save_next() {
  Saver& s = saver();
  Shared<GraphIndex> graph;
  {
    std::lock_guard lock(s.mutex);
    if (!s.request) {
      s.running = false;
      return false;
    }
    graph = s.request->graph;
  }
  std::unique_lock graph_lock(graph->mutex);
  SaveRequest r;
  {
    std::lock_guard lock(s.mutex);
    if (!s.request || s.request->graph != graph) return true;  // replaced meanwhile: look again
    r = std::move(*s.request);
    s.request.reset();
  }
  if (r.current_generation->load() != r.generation) return true;  // another project is open now
  for (const auto& change : r.changes) change(graph->value);
  GraphSnapshot snapshot = snapshot_graph_index(graph->value);
  graph_lock.unlock();
  (void)write_graph_snapshot(r.root, snapshot);
  return true;
}

void saver_thread() {
  while (save_next()) {
  }
}

// Expects the saver's mutex held.
SaveRequest& request_for(Saver& s, AppState& state, const fs::path& root, std::uint64_t generation) {
  if (!s.request || s.request->root != root || s.request->generation != generation ||
      s.request->graph != state.graph_index) {
    // A request for another project is dropped: that project is closed.
    s.request = SaveRequest{root, generation, state.graph_index, state.project_generation, {}};
  }
  return *s.request;
}

// Expects the saver's mutex held.
void ensure_running(Saver& s, const fs::path& root) {
  if (s.running) return;
  s.running = true;
  if (!background().spawn(saver_thread)) {
    s.running = false;
    s.request.reset();
    note_graph_save_pending(root);
  }
}

}  // namespace

void change_graph_then_save(AppState& state, const fs::path& root, GraphChange change) {
  const std::uint64_t generation = state.project_generation->load();
  Saver& s = saver();
  std::lock_guard lock(s.mutex);
  const bool waiting = s.request && s.request->graph == state.graph_index && s.request->root == root &&
                       s.request->generation == generation && !s.request->changes.empty();
  if (!waiting) {
    std::unique_lock graph_lock(state.graph_index->mutex, std::try_to_lock);
    if (graph_lock.owns_lock()) {
      const bool changed = change(state.graph_index->value);
      graph_lock.unlock();
      if (!changed && !graph_save_pending(root)) return;
      request_for(s, state, root, generation);
      ensure_running(s, root);
      return;
    }
  }
  request_for(s, state, root, generation).changes.push_back(std::move(change));
  ensure_running(s, root);
}

std::unique_lock<std::mutex> lock_current_graph(AppState& state) {
  std::unique_lock graph_lock(state.graph_index->mutex);
  Saver& s = saver();
  std::lock_guard lock(s.mutex);  // graph lock first, as the saver takes them
  if (s.request && s.request->graph == state.graph_index &&
      s.request->generation == state.project_generation->load()) {
    for (const auto& change : s.request->changes) change(state.graph_index->value);
    s.request->changes.clear();
  }
  return graph_lock;
}

}  // namespace velna
