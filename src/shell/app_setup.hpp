#pragma once
// The application's own start-up and shutdown steps, run by the window
// shell on its event-loop thread.
#include <functional>

#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// Removes abandoned locks of the per-user files, prints their names and keeps
// them for get_startup_stale_locks, then deletes the per-user temp files that
// an interrupted write left. Part of the setup step; velna-cli runs it alone.
void sweep_startup_stale_locks(AppState& state);

// The setup step: registers the deep-link scheme with the desktop (a failure
// is only a warning), sweeps the stale locks of the per-user files and keeps
// their names for get_startup_stale_locks, and starts the desktop-status
// heartbeat. Never fails.
void setup_app(AppState& state, const std::function<Status()>& register_deep_links);

// The deep-link registration for setup_app, run on a background thread of
// its own: it starts xdg-mime, a shell script that takes a tenth of a second
// or more, and the window need not wait for it. A failure is the same
// warning, written when the thread ends; without a thread it runs at once.
std::function<Status()> registration_in_background(std::function<Status()> register_deep_links);

// Window "main" was destroyed: stops the heartbeat and deletes the desktop
// status file.
void handle_window_destroyed(AppState& state);

}  // namespace velna
