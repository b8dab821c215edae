#include "cli/startup.hpp"

#include "state/atomic_store.hpp"
#include "support/log.hpp"

namespace velna::cli {

void run_startup_sweep(AppState& state) {
  std::vector<std::string> cleaned = clean_user_stale_locks();
  if (!cleaned.empty()) {
    print_line("Cleaned stale config locks at startup: " + quoted_list(cleaned));
    set_locked(state.startup_stale_locks, std::move(cleaned));
  }
}

}  // namespace velna::cli
