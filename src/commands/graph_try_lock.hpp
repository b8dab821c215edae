#pragma once
// The user's own file changes keep the link graph current only when nobody
// else holds it: they try its lock once and leave the graph to its holder
// (or to the next update) when it is busy.
#include <mutex>

#include "state/app_state.hpp"

namespace velna {

// Runs f on the graph when its lock is free at once; false when it was busy.
template <class F>
bool with_graph_if_free(AppState& state, F&& f) {
  std::unique_lock lock(state.graph_index->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  f(state.graph_index->value);
  return true;
}

}  // namespace velna
