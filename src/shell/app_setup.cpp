#include "shell/app_setup.hpp"

#include <fmt/format.h>

#include <mutex>

#include "assistant/desktop_status.hpp"
#include "graph/graph_saver.hpp"
#include "state/atomic_store.hpp"
#include "state/config.hpp"
#include "support/background.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

void warn_if_not_registered(const Status& registered) {
  if (!registered.ok()) {
    log_warn("velna_lib", fmt::format("Failed to register deep link schemes: {}", registered.error()));
  }
}

}  // namespace

void sweep_startup_stale_locks(AppState& state) {
  std::vector<std::string> cleaned = clean_user_stale_locks();
  if (!cleaned.empty()) {
    print_line(fmt::format("Cleaned stale config locks at startup: {}", quoted_list(cleaned)));
    set_locked(state.startup_stale_locks, std::move(cleaned));
  }
  clean_user_orphaned_temp_files();
}

void setup_app(AppState& state, const std::function<Status()>& register_deep_links) {
  if (register_deep_links) warn_if_not_registered(register_deep_links());

  sweep_startup_stale_locks(state);
  {
    // The window lives on between changes: its saver folds the link index's
    // log into a whole write once typing has paused for long.
    std::lock_guard lock(state.graph_jobs->mutex);
    state.graph_jobs->fold_at_idle = true;
  }

  // Without the heartbeat the application still works; the connector only
  // misses that it runs.
  const Status started = start_desktop_status_heartbeat(state);
  if (!started.ok()) print_line(started.error());
}

std::function<Status()> registration_in_background(std::function<Status()> register_deep_links) {
  return [register_deep_links = std::move(register_deep_links)]() -> Status {
    auto started = background().spawn([register_deep_links] { warn_if_not_registered(register_deep_links()); });
    // No thread to be had: registered here and now, as without this wrapper.
    if (!started) return register_deep_links();
    return {};
  };
}

void handle_window_destroyed(AppState& state) {
  stop_heartbeat_and_clear_desktop_status(state);
  // The last links changed reach graph_index.json before the process ends.
  (void)finish_graph_saves(state, std::chrono::seconds(10));
}

}  // namespace velna
