#include "graph/graph_saver.hpp"

#include <utility>

#include "graph/graph_changes_log.hpp"
#include "graph/graph_freshness.hpp"
#include "graph/graph_open.hpp"
#include "graph/graph_store.hpp"
#include "support/background.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Expects the jobs' mutex held.
void mark_dirty(GraphJobs& jobs, bool now) {
  const auto t = Clock::now();
  if (!jobs.dirty) jobs.first_change = t;
  jobs.dirty = true;
  jobs.last_change = t;
  jobs.save_now = jobs.save_now || now;
  jobs.changed.notify_all();
}

// When the next save is due.
Clock::time_point due(const GraphJobs& jobs) {
  if (jobs.save_now) return Clock::now();
  return std::min(jobs.last_change + kGraphSaveQuiet, jobs.first_change + kGraphSaveLatest);
}

// A closed project's index, its changes applied to the stored one when they
// were made before it was read. The read stops when the process is asked to
// end, and nothing is written then (the files stay newer than the stamp, so
// the next open reads them again).
void save_closed_project(GraphClosingSave& closing) {
  const fs::path root(closing.root);
  if (!closing.changes_to_stored.empty()) {
    auto stored = load_graph_index(closing.root, [] { return background().stop_requested(); });
    if (!stored) return;
    closing.graph = std::move(*stored);
    closing.checked_at = closing.graph.updated_at;
    for (const auto& change : closing.changes_to_stored) change(closing.graph, root);
  }
  catch_up_before_save(closing.graph, root, closing.checked_at);
  (void)write_graph_index(closing.root, closing.graph, closing.number);
}

// Expects the jobs' mutex held, as `lock`, and nothing dirty. True when the
// saver stays (it waited, or made the log's fold due now); false when it may
// end: nothing to fold, the process ending, or no waiting wanted.
bool fold_due(GraphJobs& jobs, std::unique_lock<std::mutex>& lock) {
  if (!jobs.fold_at_idle || jobs.loading || jobs.root.empty() || background().stop_requested() ||
      !graph_log_has_lines(jobs.root)) {
    return false;
  }
  const auto now = Clock::now();
  if (const auto when = jobs.last_change + kGraphWholeIdle; now < when) {
    jobs.changed.wait_until(lock, std::min(when, now + kGraphWaitCheck));
    return true;
  }
  // A fold that fails is tried again after another idle pause, not at once.
  mark_dirty(jobs, true);
  jobs.whole_due = true;
  return true;
}

// Writes what is due until nothing is: closed projects' indexes first, then
// a copy of the open one, taken under the graph lock once it has been read.
void saver_thread(const GraphHandles& h) {
  GraphJobs& jobs = *h.jobs;
  std::unique_lock lock(jobs.mutex);
  for (;;) {
    if (!jobs.closing.empty()) {
      GraphClosingSave closing = std::move(jobs.closing.front());
      jobs.closing.erase(jobs.closing.begin());
      jobs.writing = closing.root;
      lock.unlock();
      save_closed_project(closing);
      lock.lock();
      jobs.writing.reset();
      jobs.changed.notify_all();
      continue;
    }
    // A process that ends while the stored index is still read leaves the
    // changes made meanwhile unsaved: the next open finds their files newer
    // than the stored stamp and reads them again.
    if (!jobs.dirty && fold_due(jobs, lock)) continue;
    if (!jobs.dirty || (jobs.loading && background().stop_requested())) {
      jobs.saver_running = false;
      jobs.changed.notify_all();
      return;
    }
    if (jobs.loading) {
      if (!start_graph_load_if_waiting(h, lock)) jobs.changed.wait_for(lock, kGraphWaitCheck);
      continue;
    }
    if (const auto when = due(jobs); Clock::now() < when) {
      jobs.changed.wait_until(lock, when);
      continue;
    }
    // What other programs wrote since the graph last looked is read in
    // first, so that the stamp written claims nothing this process missed.
    // The walk takes no lock. The graph is caught up only when it is still
    // the one walked for: neither replaced (the epoch) nor moved (the root),
    // both of which change only under the graph lock, held from here on;
    // hooks queue their changes meanwhile.
    const std::string scan_root = jobs.root;
    const std::string checked_at = jobs.checked_at;
    const std::uint64_t epoch = jobs.epoch.load();
    lock.unlock();
    const auto scan = scan_disk_since(scan_root, checked_at);
    std::unique_lock graph_lock(h.graph->mutex);
    lock.lock();
    if (scan && jobs.epoch.load() == epoch && jobs.root == scan_root) {
      lock.unlock();
      (void)catch_up_with_disk(h.graph->value, scan_root, *scan);
      lock.lock();
      jobs.checked_at = scan->started;
    }
    if (!jobs.dirty || jobs.loading || !jobs.closing.empty()) continue;  // looked at again from the top
    apply_queued_changes(h);
    jobs.dirty = false;
    jobs.save_now = false;
    const bool whole = std::exchange(jobs.whole_due, false) || graph_save_pending(jobs.root);
    jobs.writing = jobs.root;
    const std::string root = jobs.root;
    lock.unlock();
    const std::uint64_t number = next_graph_save_number();
    // Most saves add what changed to the log; the whole index is written at
    // a close, at idle, or when nothing is known stored.
    if (auto line = whole ? std::nullopt : graph_changes_line(root, h.graph->value)) {
      graph_lock.unlock();
      const bool appended = line->empty() || append_graph_index_changes(root, *line, number);
      lock.lock();
      jobs.writing.reset();
      if (!appended && jobs.root == root) {
        mark_dirty(jobs, true);  // the index there is not the one the line follows
        jobs.whole_due = true;
      }
      jobs.changed.notify_all();
      continue;
    }
    const GraphIndex copy = clone_graph_index(h.graph->value);
    graph_lock.unlock();
    (void)write_graph_index(root, copy, number);
    lock.lock();
    jobs.writing.reset();
    jobs.changed.notify_all();
  }
}

}  // namespace

void apply_queued_changes(const GraphHandles& h) {
  GraphJobs& jobs = *h.jobs;
  if (jobs.queued.empty()) return;
  const fs::path root(jobs.root);
  bool changed = false;
  for (const auto& change : jobs.queued) changed = change(h.graph->value, root) || changed;
  jobs.queued.clear();
  if (changed) {
    mark_dirty(jobs, false);
    ensure_graph_saver(h);
  }
}

void ensure_graph_saver(const GraphHandles& h) {
  GraphJobs& jobs = *h.jobs;
  if (jobs.saver_running || (!jobs.dirty && jobs.closing.empty())) return;
  jobs.saver_running = true;
  if (!background().spawn([h] { saver_thread(h); })) {
    jobs.saver_running = false;
    if (!jobs.root.empty()) note_graph_save_pending(jobs.root);
  }
}

void change_graph_then_save(const GraphHandles& h, const fs::path& root, GraphChange change) {
  GraphJobs& jobs = *h.jobs;
  std::lock_guard lock(jobs.mutex);
  if (jobs.root.empty()) jobs.root = root.native();  // a graph filled without opening a project
  if (jobs.root != root.native()) return;           // that project is closed
  if (!jobs.loading && jobs.queued.empty()) {
    // The graph lock is only tried while this mutex is held, so the order
    // graph lock, then jobs, holds.
    std::unique_lock graph_lock(h.graph->mutex, std::try_to_lock);
    if (graph_lock.owns_lock()) {
      const bool changed = change(h.graph->value, root);
      graph_lock.unlock();
      if (changed || graph_save_pending(root)) {
        mark_dirty(jobs, false);
        ensure_graph_saver(h);
      }
      return;
    }
  }
  jobs.queued.push_back(std::move(change));
  mark_dirty(jobs, false);
  ensure_graph_saver(h);
}

std::unique_lock<std::mutex> lock_current_graph(const GraphHandles& h) {
  GraphJobs& jobs = *h.jobs;
  {
    std::unique_lock lock(jobs.mutex);
    start_graph_load_if_waiting(h, lock);
    while (jobs.loading && !background().stop_requested()) {
      jobs.changed.wait_for(lock, kGraphWaitCheck);
      start_graph_load_if_waiting(h, lock);
    }
  }
  std::unique_lock graph_lock(h.graph->mutex);
  std::lock_guard lock(jobs.mutex);
  if (!jobs.loading) apply_queued_changes(h);
  return graph_lock;
}

bool graph_would_wait(AppState& state) {
  {
    std::lock_guard lock(state.graph_jobs->mutex);
    if (state.graph_jobs->loading) return true;
  }
  std::unique_lock graph_lock(state.graph_index->mutex, std::try_to_lock);
  return !graph_lock.owns_lock();
}

void graph_changed(const GraphHandles& h, bool now) {
  GraphJobs& jobs = *h.jobs;
  std::lock_guard lock(jobs.mutex);
  mark_dirty(jobs, now);
  ensure_graph_saver(h);
}

void save_graph_now(AppState& state) {
  GraphJobs& jobs = *state.graph_jobs;
  std::lock_guard lock(jobs.mutex);
  // The project closes: what the log holds is folded into a whole write.
  if (!jobs.loading && !jobs.root.empty() && graph_log_has_lines(jobs.root)) {
    if (!jobs.dirty) mark_dirty(jobs, true);
    jobs.whole_due = true;
  }
  if (!jobs.dirty) return;
  jobs.save_now = true;
  jobs.changed.notify_all();
  ensure_graph_saver(graph_handles(state));
}

bool finish_graph_saves(AppState& state, std::chrono::milliseconds limit) {
  save_graph_now(state);
  GraphJobs& jobs = *state.graph_jobs;
  std::unique_lock lock(jobs.mutex);
  return jobs.changed.wait_for(lock, limit, [&] { return !jobs.saver_running; });
}

}  // namespace velna
