// Pruning after a change: the whole pass before the reply on a small store;
// on a large one the touched histories now and the whole pass off the
// calling thread.
#include "versions/version_pruning_job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/project_dir.hpp"
#include "support/background.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"
#include "versions/version_pruning.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The projects whose whole pass waits to run, and whether the job runs.
struct LimitChecks {
  std::mutex mutex;
  std::map<fs::path, std::pair<VersionPruningSettings, VersionClock>> pending;
  bool running = false;
};

LimitChecks& limit_checks() {
  static LimitChecks checks;
  return checks;
}

void run_whole_passes() {
  LimitChecks& checks = limit_checks();
  std::unique_lock lock(checks.mutex);
  while (!checks.pending.empty() && !background().stop_requested()) {
    auto next = checks.pending.extract(checks.pending.begin());
    lock.unlock();
    const auto& [settings, clock] = next.mapped();
    auto_prune_versions(next.key(), settings, clock);
    lock.lock();
  }
  checks.running = false;
}

void whole_pass_later(const fs::path& root, const VersionPruningSettings& settings, const VersionClock& clock) {
  LimitChecks& checks = limit_checks();
  std::lock_guard lock(checks.mutex);
  checks.pending.insert_or_assign(root, std::pair{settings, clock});
  if (checks.running) return;
  // A job that cannot start (the process is closing) leaves the check to the
  // next change.
  checks.running = background().spawn(run_whole_passes).ok();
}

// Whether the store is more than a whole pass can go through unnoticed
// before the reply: too many version folders (each index is read: about
// 55 us), or few folders with long histories (every version's blob is
// looked at too), told by the indexes' sizes.
bool large_store(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir) return false;
  auto versions = open_folder(*dir, versions_dir_rel(), Links::None);
  if (!versions) return false;
  auto entries = list_open_folder(versions->fd.fd);
  if (!entries) return false;
  if (entries->size() > kSmallVersionStoreFolders) return true;
  std::uint64_t index_bytes = 0;
  for (const auto& entry : *entries) {
    if (entry.type != DT_DIR) continue;  // a link is no folder of the store
    const std::string index = entry.name + "/" + std::string(kVersionIndexFileName);
    struct stat st{};
    if (::fstatat(versions->fd.fd, index.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) index_bytes += st.st_size;
  }
  return index_bytes > kSmallVersionStoreIndexBytes;
}

}  // namespace

void prune_versions_after_change(const fs::path& root, const VersionPruningSettings& settings,
                                 const std::vector<std::string>& files, const VersionClock& clock) {
  if (!settings.enabled) return;
  if (!large_store(root)) {
    auto_prune_versions(root, settings, clock);
    return;
  }
  if (auto lock = lock_version_store(root)) {
    const auto protected_ids = named_version_ids(root);
    const DateTime now = clock.now();
    for (const auto& file : std::set<std::string>(files.begin(), files.end())) {
      (void)prune_file_versions_locked(root, file, settings, protected_ids, now);
    }
  }
  whole_pass_later(root, settings, clock);
}

}  // namespace velna
