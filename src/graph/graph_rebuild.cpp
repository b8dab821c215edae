#include "graph/graph_rebuild.hpp"

#include <mutex>

#include "graph/graph_build.hpp"
#include "graph/graph_store.hpp"
#include "support/background.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

constexpr std::string_view kNoRootPathSet = "No root path set";
constexpr std::string_view kLogTarget = "velna_lib::graph::index";

// What the background thread keeps: its own handles, never the state itself.
struct RebuildHandles {
  Shared<GraphIndex> graph;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  Shared<GraphRebuildQueue> queue;
  std::function<void()> announce;
};

// True when the process is shutting down: the result is dropped unsaved
// (the next open rebuilds) and no waiting request starts.
bool shutting_down() { return background().stop_requested(); }

void rebuild_once(const RebuildHandles& h, const GraphRebuildRequest& request) {
  GraphIndex built = build_graph_index(request.root);
  if (shutting_down()) return;
  if (h.generation->load() != request.generation) {
    log_info(kLogTarget, "Graph rebuild: project changed, discarding results");
    return;
  }
  (void)save_graph_index(request.root, built);
  {
    std::lock_guard lock(h.graph->mutex);
    // Opening a project moves the generation under this lock: checked here, a
    // project opened since the first check can no longer lose its graph.
    if (h.generation->load() != request.generation) {
      log_info(kLogTarget, "Graph rebuild: project changed, discarding results");
      return;
    }
    h.graph->value = std::move(built);
  }
  if (h.announce) h.announce();
}

// Runs the request, then each request that waited meanwhile, then frees the
// queue for the next start.
void rebuild_thread(const RebuildHandles& h, GraphRebuildRequest request) {
  for (;;) {
    rebuild_once(h, request);
    std::lock_guard lock(h.queue->mutex);
    if (!h.queue->value.waiting || shutting_down()) {
      h.queue->value.waiting.reset();
      h.queue->value.running = false;
      return;
    }
    request = std::move(*h.queue->value.waiting);
    h.queue->value.waiting.reset();
  }
}

}  // namespace

Result<GraphIndex> rebuild_graph_index(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathSet));
  GraphIndex built = build_graph_index(*root);
  (void)save_graph_index(*root, built);
  set_locked(*state.graph_index, clone_graph_index(built));
  return built;
}

Status start_graph_rebuild(AppState& state, std::function<void()> announce) {
  const auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathSet));
  GraphRebuildRequest request{*root, state.project_generation->load()};
  {
    std::lock_guard lock(state.graph_rebuild->mutex);
    if (state.graph_rebuild->value.running) {
      state.graph_rebuild->value.waiting = std::move(request);
      return {};
    }
    state.graph_rebuild->value.running = true;
  }
  RebuildHandles handles{state.graph_index, state.project_generation, state.graph_rebuild, std::move(announce)};
  auto started = background().spawn(
      [handles, request = std::move(request)]() mutable { rebuild_thread(handles, std::move(request)); });
  if (!started) {
    set_locked(*state.graph_rebuild, GraphRebuildQueue{});
    return started;
  }
  return {};
}

}  // namespace velna
