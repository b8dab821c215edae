#pragma once
// Threads of this process that wait for a lock folder another of its threads
// holds: they are woken as soon as any lock is released, instead of at their
// next poll, and a long holder can see that someone waits and step aside
// (yield_file_lock, atomic_store.hpp). Locks held by other processes are
// still found by polling. Safe for concurrent use by any thread; takes only
// its own internal mutex.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velna {

// A lock folder by the folder that holds it and its name there.
struct LockId {
  dev_t device;
  ino_t inode;
  std::string lock_name;
};

bool same_lock(const LockId& a, const LockId& b);

// How many locks have been released so far; read before a try to take one,
// so that a release between the try and the wait is not missed.
std::uint64_t lock_releases_so_far();

// Wakes every waiter; called after a lock folder is removed.
void note_lock_released();

// Waits until a lock is released after `seen` (lock_releases_so_far) or the
// time is up.
void wait_for_lock_release(std::uint64_t seen, std::chrono::milliseconds at_most);

// Counts this thread as waiting for `lock` while it lives.
struct LockWaiter {
  LockId lock;
  explicit LockWaiter(LockId id);
  LockWaiter(const LockWaiter&) = delete;
  LockWaiter& operator=(const LockWaiter&) = delete;
  ~LockWaiter();
};

// Whether a thread of this process waits for `lock`.
bool lock_waited_for(const LockId& lock);

// Waits until no thread of this process waits for `lock` (each has taken it
// or given up), or the time is up.
void wait_until_no_one_waits(const LockId& lock, std::chrono::milliseconds at_most);

}  // namespace velna
