#include "cli/startup.hpp"

namespace velna::cli {

void run_startup_sweep(AppState&) {
  // Filled in once the lock sweep of the per-user files is available.
}

}  // namespace velna::cli
