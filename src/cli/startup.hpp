#pragma once
#include "state/app_state.hpp"

namespace velna::cli {

// The start-up sweep of abandoned per-user locks, as the window's setup step
// runs it, so get_startup_stale_locks answers the same in both front ends.
void run_startup_sweep(AppState& state);

}  // namespace velna::cli
