#pragma once
// The file commands' changes to the shared link graph, and saving the graph
// off the command thread. A save of a large project's index takes far longer
// than the change that calls for it (the whole index is written as pretty
// JSON and flushed to disk), so the hooks of write_file, delete_item and
// rename_item change the graph and hand the save to one background saver.
//
// A hook never waits for the graph lock. When the lock is busy (the saver or
// a rebuild holds it), or earlier changes are still waiting, its change is
// queued and the saver applies the queue in order under the graph lock, so
// no change is lost and none overtakes an earlier one. The saver serialises
// the index under the graph lock, only while the project is still the one
// the change was made in (the generation is compared under that lock), and
// writes the text after releasing it. Requests that arrive while it works
// are merged into one more save.
#include <filesystem>
#include <functional>
#include <mutex>

#include "records/graph_records.hpp"
#include "state/app_state.hpp"

namespace velna {

// A change to the graph; true when the index changed (and needs a save).
using GraphChange = std::function<bool(GraphIndex&)>;

// Applies the change now when the graph lock is free and nothing waits,
// otherwise queues it; then asks for a save when something changed or an
// earlier save is still pending. Returns at once. A saver thread that cannot
// be started drops the queued changes (a later rebuild brings the graph up to
// date) and leaves the save pending.
void change_graph_then_save(AppState& state, const std::filesystem::path& root, GraphChange change);

// Takes the graph lock and first applies every change still queued for the
// open project, so that a command reading or changing the graph sees what
// every hook that has returned did. The saver still writes the index.
std::unique_lock<std::mutex> lock_current_graph(AppState& state);

// Runs f on the graph, current as lock_current_graph makes it, under its lock.
template <class F>
auto with_current_graph(AppState& state, F&& f) {
  auto lock = lock_current_graph(state);
  return f(state.graph_index->value);
}

}  // namespace velna
