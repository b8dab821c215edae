/*
 * Runs the deep link registration the caller passes in, logging a failure as a warning rather than
 * returning it, and clears the heartbeat flag once the window is gone.
 */
#include "lib/app_setup.hpp"

#include <fmt/format.h>

#include "support/log.hpp"

namespace velna {

void setup_app(AppState& state, const std::function<Status()>& register_deep_links) {
  (void)state;
  if (register_deep_links) {
    const Status registered = register_deep_links();
    if (!registered.ok()) log_warn("velna_lib", fmt::format("Failed to register deep link schemes: {}", registered.error()));
  }
}

void handle_window_destroyed(AppState& state) { state.heartbeat_running->store(false); }

}  // namespace velna
