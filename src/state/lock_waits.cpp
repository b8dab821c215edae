// The process-wide record of threads waiting for lock folders.
#include "state/lock_waits.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velna {
namespace {

// One mutex guards the counter and the list, and one condition variable serves both kinds of wait,
// so each waiter tests its own condition again after every wake-up.
struct LockWaits {
  std::mutex mutex;
  std::condition_variable changed;  // a lock released, or a waiter gone
  std::uint64_t releases = 0;
  std::vector<LockId> waiting;  // one entry per waiting thread
};

// Never destroyed: threads may release locks while the process exits.
LockWaits& lock_waits() {
  static auto* waits = new LockWaits;
  return *waits;
}

}  // namespace

bool same_lock(const LockId& a, const LockId& b) {
  return a.device == b.device && a.inode == b.inode && a.lock_name == b.lock_name;
}

std::uint64_t lock_releases_so_far() {
  LockWaits& waits = lock_waits();
  std::lock_guard lock(waits.mutex);
  return waits.releases;
}

// The count rises under the mutex, so a waiter cannot test the old value and then fall asleep past
// the notification.
void note_lock_released() {
  LockWaits& waits = lock_waits();
  {
    std::lock_guard lock(waits.mutex);
    ++waits.releases;
  }
  waits.changed.notify_all();
}

// With `seen` 7 and the count already at 8, this returns at once. The release may be of another
// lock, so the caller has to try its own again.
void wait_for_lock_release(std::uint64_t seen, std::chrono::milliseconds at_most) {
  LockWaits& waits = lock_waits();
  std::unique_lock lock(waits.mutex);
  waits.changed.wait_for(lock, at_most, [&] { return waits.releases != seen; });
}

LockWaiter::LockWaiter(LockId id) : lock(std::move(id)) {
  LockWaits& waits = lock_waits();
  std::lock_guard guard(waits.mutex);
  waits.waiting.push_back(lock);
}

LockWaiter::~LockWaiter() {
  LockWaits& waits = lock_waits();
  {
    std::lock_guard guard(waits.mutex);
    // Two threads waiting for the same lock leave two equal entries; erasing just one keeps the
    // other thread counted.
    auto it = std::find_if(waits.waiting.begin(), waits.waiting.end(),
                           [&](const LockId& w) { return same_lock(w, lock); });
    if (it != waits.waiting.end()) waits.waiting.erase(it);
  }
  // Wakes wait_until_no_one_waits; threads waiting for a release find the count unchanged and
  // sleep on.
  waits.changed.notify_all();
}

bool lock_waited_for(const LockId& lock) {
  LockWaits& waits = lock_waits();
  std::lock_guard guard(waits.mutex);
  return std::any_of(waits.waiting.begin(), waits.waiting.end(), [&](const LockId& w) { return same_lock(w, lock); });
}

// Returns nothing, so a caller cannot tell from it whether the waiters left or the time ran out.
void wait_until_no_one_waits(const LockId& lock, std::chrono::milliseconds at_most) {
  LockWaits& waits = lock_waits();
  std::unique_lock guard(waits.mutex);
  waits.changed.wait_for(guard, at_most, [&] {
    return std::none_of(waits.waiting.begin(), waits.waiting.end(),
                        [&](const LockId& w) { return same_lock(w, lock); });
  });
}

}  // namespace velna
