#pragma once
// Full rebuilds of the shared link graph: one while the caller waits, and
// one on a background thread that announces itself when its result is in
// place and throws its result away when another project was opened meanwhile.
#include <filesystem>
#include <functional>

#include "records/graph_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// Builds the project's index without any lock, saves it (a failed save is
// left pending, not reported), then takes the graph lock and puts a copy in
// place; answers the new index. "No root path set" without a project.
Result<GraphIndex> rebuild_graph_index(AppState& state);

// Starts a background rebuild of the open project and returns at once. When
// one is already running, this one waits for it (a later request replaces a
// waiting one), so at most one runs and one waits. The thread builds without
// any lock, then compares the project generation read now with the current
// one, under the graph lock just before the swap: a changed generation drops
// the result (nothing saved or swapped, no announcement, an information log
// record). Otherwise it saves, swaps the index in and calls `announce`.
// Errors: "No root path set"; a thread that cannot be started answers its
// error and leaves nothing running.
Status start_graph_rebuild(AppState& state, std::function<void()> announce);

}  // namespace velna
