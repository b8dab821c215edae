#include "graph/graph_rebuild.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "graph/graph_build.hpp"
#include "graph/graph_freshness.hpp"
#include "graph/graph_open.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "records/graph_records_text.hpp"
#include "support/background.hpp"
#include "support/log.hpp"
#include "support/parallel_for.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoRootPathSet = "No root path set";
constexpr std::string_view kGraphIndexLogTarget = "velna_lib::graph::index";
// Past this share of the project, one full rebuild costs less than re-reading
// file by file.
constexpr size_t kRefreshAtMostOneIn = 4;
constexpr unsigned kReplyThreads = 8;

// What the background thread keeps: its own handles, never the state itself.
struct RebuildHandles {
  GraphHandles graph;
  std::function<void()> announce;
};

// Expects the graph lock held: puts the built index in place (a read of the
// stored index still running is dropped) and applies the changes queued
// while it was built.
void swap_in(const GraphHandles& h, GraphIndex built) {
  GraphJobs& jobs = *h.jobs;
  std::lock_guard lock(jobs.mutex);
  jobs.checked_at = built.updated_at;  // stamped before the walk
  h.graph->value = std::move(built);
  ++jobs.epoch;
  jobs.loading = false;
  jobs.load_waiting = false;
  apply_queued_changes(h);
  jobs.changed.notify_all();
}

void discard(std::string_view) { log_info(kGraphIndexLogTarget, "Graph rebuild: project changed, discarding results"); }

// True when the process is shutting down: the result is dropped unsaved
// (the next open rebuilds) and no waiting request starts.
bool shutting_down() { return background().stop_requested(); }

void rebuild_once(const RebuildHandles& h, const GraphRebuildRequest& request) {
  GraphIndex built = build_graph_index(request.root);
  if (shutting_down()) return;
  if (h.graph.generation->load() != request.generation) return discard(request.root);
  (void)save_graph_index(request.root, built);
  {
    std::lock_guard lock(h.graph.graph->mutex);
    // Opening a project moves the generation under this lock: checked here, a
    // project opened since the first check can no longer lose its graph.
    if (h.graph.generation->load() != request.generation) return discard(request.root);
    swap_in(h.graph, std::move(built));
  }
  if (h.announce) h.announce();
}

// Brings the index up to date with what changed on disk since it was last
// compared with the disk (read, rebuilt or caught up): nothing, a few files,
// or everything. The index's own stamp is no guide: it moves with this
// process's changes, not with other programs'.
void refresh_once(const RebuildHandles& h, const GraphRebuildRequest& request) {
  std::string checked_at;
  bool holds_nothing = true;
  {
    auto lock = lock_current_graph(h.graph);
    if (h.graph.generation->load() != request.generation) return;
    holds_nothing = h.graph.graph->value.files.empty();
    std::lock_guard jobs_lock(h.graph.jobs->mutex);
    checked_at = h.graph.jobs->checked_at;
  }
  const auto scan = holds_nothing ? std::nullopt : scan_disk_since(request.root, checked_at);
  if (!scan) return rebuild_once(h, request);
  bool changed = false;
  {
    auto lock = lock_current_graph(h.graph);
    if (h.graph.generation->load() != request.generation) return;
    GraphIndex& graph = h.graph.graph->value;
    const std::vector<std::string> stale = stale_graph_files(*scan, graph, request.root);
    if (stale.size() * kRefreshAtMostOneIn > std::max<size_t>(graph.files.size(), 64)) {
      lock.unlock();
      return rebuild_once(h, request);
    }
    changed = !stale.empty() && refresh_graph_paths(graph, request.root, stale);
    {
      std::lock_guard jobs_lock(h.graph.jobs->mutex);
      h.graph.jobs->checked_at = scan->started;
    }
    if (changed) graph_changed(h.graph);
  }
  if (changed && h.announce) h.announce();
}

// Runs the request, then each request that waited meanwhile, then frees the
// queue for the next start.
void rebuild_thread(const RebuildHandles& h, GraphRebuildRequest request, bool only_when_stale) {
  GraphJobs& jobs = *h.graph.jobs;
  for (;;) {
    if (only_when_stale) {
      refresh_once(h, request);
    } else {
      rebuild_once(h, request);
    }
    std::lock_guard lock(jobs.mutex);
    if (!jobs.rebuild_waiting || shutting_down()) {
      jobs.rebuild_waiting.reset();
      jobs.rebuild_running = false;
      jobs.changed.notify_all();
      return;
    }
    request = std::move(*jobs.rebuild_waiting);
    jobs.rebuild_waiting.reset();
    only_when_stale = false;  // a full rebuild was asked for meanwhile
  }
}

// Builds, writes graph_index.json (its flush overlapping `answer`, which
// reads the new index), then puts it in place.
template <class Answer>
Status rebuild_now(AppState& state, Answer&& answer) {
  const auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathSet));
  cancel_graph_load(state);
  GraphIndex built = build_graph_index(*root);
  const std::uint64_t number = next_graph_save_number();
  // Both layouts are measured in one pass.
  const GraphTextPieces pieces(built, worker_threads(kReplyThreads));
  // The file's bytes are written first, on every core; its flush to the
  // disk, mostly a wait on the device, then runs while the answer is made.
  std::promise<void> filled;
  std::atomic_flag told;
  const auto tell_filled = [&] {
    if (!told.test_and_set()) filled.set_value();
  };
  const auto write = [&] {
    (void)write_graph_index(*root, built, number, &pieces, tell_filled);
    tell_filled();  // also when the write stopped before its flush
  };
  std::thread writer;
  try {
    writer = std::thread(write);
  } catch (const std::system_error&) {
    write();
  }
  filled.get_future().wait();
  answer(built, pieces);
  if (writer.joinable()) writer.join();
  std::lock_guard lock(state.graph_index->mutex);
  swap_in(graph_handles(state), std::move(built));
  return {};
}

}  // namespace

Result<GraphIndex> rebuild_graph_index(AppState& state) {
  GraphIndex copy;
  if (auto st = rebuild_now(state, [&](const GraphIndex& built, const GraphTextPieces&) { copy = clone_graph_index(built); });
      !st) {
    return st.failure();
  }
  return copy;
}

Result<std::string> rebuild_graph_index_text(AppState& state) {
  std::string text;
  auto st = rebuild_now(state, [&](const GraphIndex&, const GraphTextPieces& pieces) {
    text = graph_index_text(pieces, false, worker_threads(kReplyThreads));
  });
  if (!st) return st.failure();
  return text;
}

Status rebuild_graph_index_streamed(AppState& state, const std::function<bool(std::string_view)>& sink) {
  return rebuild_now(state, [&](const GraphIndex&, const GraphTextPieces& pieces) {
    (void)stream_graph_index_text(pieces, false, worker_threads(kReplyThreads), sink);
  });
}

Status start_graph_rebuild(AppState& state, std::function<void()> announce, bool only_when_stale) {
  const auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathSet));
  GraphRebuildRequest request{*root, state.project_generation->load()};
  GraphJobs& jobs = *state.graph_jobs;
  {
    std::lock_guard lock(jobs.mutex);
    if (jobs.rebuild_running) {
      // A refresh asked for while a rebuild runs adds nothing to it.
      if (!only_when_stale || jobs.rebuild_waiting) jobs.rebuild_waiting = std::move(request);
      return {};
    }
    jobs.rebuild_running = true;
  }
  RebuildHandles handles{graph_handles(state), std::move(announce)};
  auto started = background().spawn([handles, request = std::move(request), only_when_stale]() mutable {
    rebuild_thread(handles, std::move(request), only_when_stale);
  });
  if (!started) {
    std::lock_guard lock(jobs.mutex);
    jobs.rebuild_running = false;
    jobs.rebuild_waiting.reset();
    return started;
  }
  return {};
}

}  // namespace velna
