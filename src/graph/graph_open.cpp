#include "graph/graph_open.hpp"

#include <algorithm>

#include "graph/graph_saver.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "support/background.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

struct LoadHandles {
  GraphHandles graph;
  std::string root;
  std::uint64_t epoch = 0;
};

// Expects the jobs' mutex held. True while the saver still has to write an
// index of `root`, or is writing one: a read now could miss its newest state.
bool save_of_root_under_way(const GraphJobs& jobs, const std::string& root) {
  if (jobs.writing == root) return true;
  return std::any_of(jobs.closing.begin(), jobs.closing.end(),
                     [&](const GraphClosingSave& closing) { return closing.root == root; });
}

// Reads the stored index and puts it in place, unless the index was replaced
// meanwhile (another project opened, a rebuild swapped in). Only a save of
// the same project holds the read back: another project's (a large index
// read and written again) has nothing this read needs.
void load_stored_index(const LoadHandles& h) {
  GraphJobs& jobs = *h.graph.jobs;
  // A process that is ending reads no further.
  auto current = [&] { return jobs.epoch.load() == h.epoch && !background().stop_requested(); };
  {
    std::unique_lock lock(jobs.mutex);
    while (current() && save_of_root_under_way(jobs, h.root)) jobs.changed.wait_for(lock, kGraphWaitCheck);
    if (!current()) return;
  }
  auto loaded = load_graph_index(h.root, [&] { return !current(); });
  if (!loaded) return;
  std::lock_guard graph_lock(h.graph.graph->mutex);
  std::lock_guard lock(jobs.mutex);
  if (!current()) return;
  jobs.checked_at = loaded->updated_at;  // a stored stamp claims only what its writer saw
  h.graph.graph->value = std::move(*loaded);
  jobs.loading = false;
  apply_queued_changes(h.graph);
  jobs.changed.notify_all();
}

// Expects the jobs' mutex held. Starts a read of the stored index of the
// jobs' root; answers the handles when the caller must read it itself (no
// thread could be started).
std::optional<LoadHandles> spawn_load(const GraphHandles& h) {
  GraphJobs& jobs = *h.jobs;
  jobs.load_waiting = false;
  LoadHandles handles{h, jobs.root, ++jobs.epoch};
  if (background().spawn([handles] { load_stored_index(handles); })) return std::nullopt;
  return handles;
}

// Expects the graph lock and the jobs' mutex held. The graph is loading from
// here: the read starts now, or at the graph's first use in a one-shot
// process. Answers the handles when the caller must read it itself.
std::optional<LoadHandles> start_load(AppState& state) {
  GraphJobs& jobs = *state.graph_jobs;
  jobs.loading = true;
  if (jobs.load_on_first_use) {
    ++jobs.epoch;  // a read still running is for a root the graph has left
    jobs.load_waiting = true;
    return std::nullopt;
  }
  return spawn_load(graph_handles(state));
}

// A large index takes long to free (every text and record of it): the
// thread that opens a project leaves that to a thread of its own.
void free_off_this_thread(GraphIndex old) {
  if (old.files.empty() && old.backlinks.empty() && old.broken_links.empty()) return;
  auto held = std::make_shared<GraphIndex>(std::move(old));
  (void)background().spawn([held = std::move(held)] {});  // freed as the job ends, or here when none starts
}

}  // namespace

void open_project_graph(AppState& state, const std::string& root) {
  std::optional<LoadHandles> here;
  GraphIndex previous;
  {
    std::lock_guard graph_lock(state.graph_index->mutex);
    GraphJobs& jobs = *state.graph_jobs;
    std::lock_guard lock(jobs.mutex);
    if (jobs.loading) {
      // The previous index is not read yet: its changes go with it to the
      // saver, or wait for the same project's read that starts below.
      if (!jobs.queued.empty() && jobs.root != root) {
        jobs.closing.push_back(GraphClosingSave{jobs.root, {}, next_graph_save_number(), std::move(jobs.queued), {}});
      }
    } else {
      const fs::path old_root(jobs.root);
      for (const auto& change : jobs.queued) change(state.graph_index->value, old_root);
      jobs.queued.clear();
      if (jobs.dirty && !jobs.root.empty()) {
        jobs.closing.push_back(GraphClosingSave{jobs.root, std::move(state.graph_index->value),
                                                next_graph_save_number(), {}, jobs.checked_at});
      }
    }
    if (jobs.root != root) jobs.queued.clear();
    jobs.dirty = false;
    jobs.save_now = false;
    previous = std::exchange(state.graph_index->value, default_graph_index());
    jobs.checked_at.clear();
    jobs.root = root;
    // The generation moves under the graph lock, so that a background rebuild
    // that checks it under the same lock never swaps in the old project.
    state.project_generation->fetch_add(1);
    ensure_graph_saver(graph_handles(state));
    here = start_load(state);
    // A saver or a read waiting for the previous read sees the new jobs now.
    jobs.changed.notify_all();
  }
  free_off_this_thread(std::move(previous));
  if (here) load_stored_index(*here);
}

bool start_graph_load_if_waiting(const GraphHandles& h, std::unique_lock<std::mutex>& lock) {
  if (!h.jobs->load_waiting) return false;
  if (auto here = spawn_load(h)) {
    lock.unlock();
    load_stored_index(*here);
    lock.lock();
  }
  return true;
}

void cancel_graph_load(AppState& state) {
  GraphJobs& jobs = *state.graph_jobs;
  std::lock_guard lock(jobs.mutex);
  if (!jobs.loading) return;
  ++jobs.epoch;
  jobs.loading = false;
  jobs.load_waiting = false;
  jobs.changed.notify_all();
}

void apply_graph_changes_before_move(AppState& state) {
  std::unique_lock graph_lock(state.graph_index->mutex);
  std::lock_guard lock(state.graph_jobs->mutex);
  if (!state.graph_jobs->loading) apply_queued_changes(graph_handles(state));
}

void graph_project_moved(AppState& state, const std::string& old_root, const std::string& new_root) {
  std::optional<LoadHandles> here;
  {
    std::lock_guard graph_lock(state.graph_index->mutex);
    GraphJobs& jobs = *state.graph_jobs;
    std::lock_guard lock(jobs.mutex);
    if (jobs.root != old_root) return;
    jobs.root = new_root;
    if (jobs.loading) {
      here = start_load(state);  // the read under the old path starts again under the new one
    } else if (!state.graph_index->value.files.empty() || jobs.dirty) {
      // A save or rebuild under way may have aimed at the old path.
      const auto t = std::chrono::steady_clock::now();
      if (!jobs.dirty) jobs.first_change = t;
      jobs.dirty = true;
      jobs.last_change = t;
      ensure_graph_saver(graph_handles(state));
    }
    jobs.changed.notify_all();
  }
  if (here) load_stored_index(*here);
}

void refresh_graph_after_changes(AppState& state, const fs::path& root, std::vector<std::string> paths) {
  if (paths.empty()) return;
  change_graph_then_save(state, root, [paths = std::move(paths)](GraphIndex& graph, const fs::path& at) {
    return refresh_graph_paths(graph, at, paths);
  });
}

}  // namespace velna

namespace velna {

void refresh_graph_after_proposal(AppState& state, const std::filesystem::path& root, const Proposal& proposal) {
  std::vector<std::string> paths;
  for (const FileChange& change : proposal.changes) {
    paths.push_back(change.file_path);
    if (change.new_path) paths.push_back(*change.new_path);
  }
  refresh_graph_after_changes(state, root, std::move(paths));
}

}  // namespace velna
