#include "graph/graph_saver.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "support/background.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

struct SaveRequest {
  fs::path root;
  std::uint64_t generation = 0;
  Shared<GraphIndex> graph;
  std::shared_ptr<std::atomic<std::uint64_t>> current_generation;
  std::vector<std::string> missed;  // written while the graph was busy
};

// One saver for the process; requests for the same project merge.
struct Saver {
  std::mutex mutex;
  bool running = false;
  std::optional<SaveRequest> request;
};

Saver& saver() {
  static Saver* s = new Saver();  // outlives detached threads at exit
  return *s;
}

// Serialises (after applying the missed writes) under the graph lock, only
// while the project is still the one asked for; writes after releasing it.
void save_once(SaveRequest& r) {
  std::optional<GraphSnapshot> snapshot;
  {
    std::lock_guard lock(r.graph->mutex);
    if (r.current_generation->load() != r.generation) return;  // another project is open now
    for (const auto& key : r.missed) update_graph_file(r.graph->value, r.root, key);
    snapshot = snapshot_graph_index(r.graph->value);
  }
  (void)write_graph_snapshot(r.root, *snapshot);
}

void saver_thread() {
  Saver& s = saver();
  for (;;) {
    SaveRequest r;
    {
      std::lock_guard lock(s.mutex);
      if (!s.request) {
        s.running = false;
        return;
      }
      r = std::move(*s.request);
      s.request.reset();
    }
    save_once(r);
  }
}

void request_save(AppState& state, const fs::path& root, std::uint64_t generation, const std::string* missed) {
  Saver& s = saver();
  std::lock_guard lock(s.mutex);
  if (!s.request || s.request->root != root || s.request->generation != generation) {
    // A request for another project is dropped: that project is closed.
    s.request = SaveRequest{root, generation, state.graph_index, state.project_generation, {}};
  }
  if (missed) s.request->missed.push_back(*missed);
  if (s.running) return;
  s.running = true;
  if (!background().spawn(saver_thread)) {
    s.running = false;
    s.request.reset();
    note_graph_save_pending(root);
  }
}

}  // namespace

void save_graph_index_soon(AppState& state, const fs::path& root, std::uint64_t generation) {
  request_save(state, root, generation, nullptr);
}

void graph_update_missed(AppState& state, const fs::path& root, std::uint64_t generation, const std::string& key) {
  request_save(state, root, generation, &key);
}

}  // namespace velna
