// Thinning the histories a change touched, and the storage limit's check off
// the calling thread.
#include "versions/version_pruning_job.hpp"

#include <map>
#include <mutex>
#include <set>

#include "support/background.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"
#include "versions/version_pruning.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The projects whose limit waits to be checked, and whether the job runs.
struct LimitChecks {
  std::mutex mutex;
  std::map<fs::path, std::pair<VersionPruningSettings, VersionClock>> pending;
  bool running = false;
};

LimitChecks& limit_checks() {
  static LimitChecks checks;
  return checks;
}

void check_limits() {
  LimitChecks& checks = limit_checks();
  std::unique_lock lock(checks.mutex);
  while (!checks.pending.empty() && !background().stop_requested()) {
    auto next = checks.pending.extract(checks.pending.begin());
    lock.unlock();
    const auto& [settings, clock] = next.mapped();
    auto size = content_store_size(next.key());
    if (size && *size > storage_limit_bytes(settings.max_total_size_mb)) {
      auto_prune_versions(next.key(), settings, clock);
    }
    lock.lock();
  }
  checks.running = false;
}

void check_limit_later(const fs::path& root, const VersionPruningSettings& settings, const VersionClock& clock) {
  LimitChecks& checks = limit_checks();
  std::lock_guard lock(checks.mutex);
  checks.pending.insert_or_assign(root, std::pair{settings, clock});
  if (checks.running) return;
  // A job that cannot start (the process is closing) leaves the check to the
  // next change.
  checks.running = background().spawn(check_limits).ok();
}

}  // namespace

void prune_versions_after_change(const fs::path& root, const VersionPruningSettings& settings,
                                 const std::vector<std::string>& files, const VersionClock& clock) {
  if (!settings.enabled) return;
  if (auto lock = lock_version_store(root)) {
    const auto protected_ids = named_version_ids(root);
    const DateTime now = clock.now();
    for (const auto& file : std::set<std::string>(files.begin(), files.end())) {
      (void)prune_file_versions_locked(root, file, settings, protected_ids, now);
    }
  }
  check_limit_later(root, settings, clock);
}

}  // namespace velna
