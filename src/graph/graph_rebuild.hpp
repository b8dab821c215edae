#pragma once
// Full rebuilds of the shared link graph: one while the caller waits, and
// one on a background thread that announces itself when its result is in
// place and throws its result away when another project was opened
// meanwhile; and the background refresh that brings a stored index up to
// date with only the files that changed since it was written.
#include <functional>
#include <string>

#include "records/graph_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// Builds the project's index without any lock, writes graph_index.json (a
// failed save is left pending, not reported), then takes the graph lock and
// puts it in place; answers a copy of the new index. A read of the stored
// index still running is stopped first. "No root path set" without a
// project.
Result<GraphIndex> rebuild_graph_index(AppState& state);
// The same, answering the new index as the compact reply text, written while
// graph_index.json is written.
Result<std::string> rebuild_graph_index_text(AppState& state);
// The same, handing the reply text to `sink` piece by piece as it is made
// (stream_graph_index_text), so that a reply of a gigabyte is never held
// whole beside the new index.
Status rebuild_graph_index_streamed(AppState& state, const std::function<bool(std::string_view)>& sink);

// Starts a background rebuild of the open project and returns at once. When
// one is already running, this one waits for it (a later request replaces a
// waiting one), so at most one runs and one waits. The thread builds without
// any lock, then compares the project generation read now with the current
// one, under the graph lock just before the swap: a changed generation drops
// the result (nothing saved or swapped, no announcement, an information log
// record). Otherwise it saves, swaps the index in and calls `announce`.
//
// With `only_when_stale`, the thread first waits for the stored index and
// compares it with the files (the set of files, and each file's last-write
// time against when the graph was last compared with the disk, see
// graph_freshness.hpp): when nothing changed it does
// nothing at all; when a few files changed it brings just those up to date
// (and announces); otherwise it rebuilds as above.
// Errors: "No root path set"; a thread that cannot be started answers its
// error and leaves nothing running.
Status start_graph_rebuild(AppState& state, std::function<void()> announce, bool only_when_stale = false);

}  // namespace velna
