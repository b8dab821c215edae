#pragma once
// Changes to the shared link graph from the file commands, and saving the
// graph off the command thread.
//
// A hook never waits for the graph lock. When the lock is busy (a query, the
// saver taking its copy, a rebuild swapping in), the stored index is still
// being read, or earlier changes are still waiting, its change is queued;
// whoever takes the graph next through lock_current_graph (a query, a graph
// command, the saver) applies the queue in order first, so no change is lost
// and none overtakes an earlier one.
//
// The saver saves once changes have paused for a moment (kGraphSaveQuiet),
// or at the latest kGraphSaveLatest after the first unsaved change, so a
// burst of saves makes one save. A save appends the entries that changed to
// the index's log (graph_changes_log.hpp), made under the graph lock and
// written after releasing it. The whole index is written (a copy taken under
// the lock, written after) when nothing is known stored, when the log would
// grow past its bound, when the project closes (save_graph_now, a closed
// project's unsaved index at once), and, when the jobs ask for it
// (fold_at_idle), after kGraphWholeIdle without changes.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "records/graph_records.hpp"
#include "state/app_state.hpp"

namespace velna {

inline constexpr std::chrono::milliseconds kGraphSaveQuiet{300};
inline constexpr std::chrono::milliseconds kGraphSaveLatest{1000};
inline constexpr std::chrono::seconds kGraphWholeIdle{120};
// The longest a graph thread sleeps before it looks at the jobs again: a
// wake-up that never comes (a change of project between a check and a wait)
// or a stop of the background work costs at most this.
inline constexpr std::chrono::milliseconds kGraphWaitCheck{200};

// The graph's shared parts: what a background thread holds instead of the
// state itself.
struct GraphHandles {
  Shared<GraphIndex> graph;
  std::shared_ptr<GraphJobs> jobs;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
};
inline GraphHandles graph_handles(AppState& state) {
  return {state.graph_index, state.graph_jobs, state.project_generation};
}

// Applies the change now when the graph lock is free and nothing waits,
// otherwise queues it; then asks for a save when something changed or an
// earlier save is still pending. Returns at once. `root` is the project the
// change was made in: a change for a project that is no longer the graph's
// is dropped. A saver thread that cannot be started leaves the changes
// queued (the next graph user applies them) and the save pending.
void change_graph_then_save(const GraphHandles& h, const std::filesystem::path& root, GraphChange change);
inline void change_graph_then_save(AppState& state, const std::filesystem::path& root, GraphChange change) {
  change_graph_then_save(graph_handles(state), root, std::move(change));
}

// Takes the graph lock once the stored index is read, and first applies every
// change still queued, so that a command reading or changing the graph sees
// what every hook that has returned did. Once the background work is asked
// to stop (the process is ending), it waits for no read: the graph is then
// the placeholder. Expects no graph lock held.
std::unique_lock<std::mutex> lock_current_graph(const GraphHandles& h);
inline std::unique_lock<std::mutex> lock_current_graph(AppState& state) { return lock_current_graph(graph_handles(state)); }

// True when lock_current_graph would wait now: the stored index is still
// being read (or waits to be), or another holds the graph (a refresh, a
// catch-up before a save). Takes no lock for long; expects none held.
bool graph_would_wait(AppState& state);

// Runs f on the graph, current as lock_current_graph makes it, under its lock.
template <class F>
auto with_current_graph(AppState& state, F&& f) {
  auto lock = lock_current_graph(state);
  return f(state.graph_index->value);
}

// The graph changed under the graph lock (held by the caller): the saver
// writes it after the usual pause, or at once when `now`.
void graph_changed(const GraphHandles& h, bool now = false);
inline void graph_changed(AppState& state, bool now = false) { graph_changed(graph_handles(state), now); }

// The project is closing: an unsaved change is written now, and the log is
// folded into a whole write.
void save_graph_now(AppState& state);

// The program is closing: writes what is unsaved now and waits, at most
// `limit`, until the saver has finished; true when it has. Expects no graph
// lock held.
bool finish_graph_saves(AppState& state, std::chrono::milliseconds limit);

// Starts the saver when there is something to write. Expects the jobs' mutex
// held.
void ensure_graph_saver(const GraphHandles& h);

// Applies the queued changes in order and asks for a save when one changed
// the index. Expects the graph lock and then the jobs' mutex held.
void apply_queued_changes(const GraphHandles& h);

}  // namespace velna
