#pragma once
// How long this process has seen a lock entry unchanged, on its own steady
// clock. A lock whose time stamp lies ahead of the wall clock (made before
// the clock was set back, or before a reboot whose clock came up behind)
// cannot be aged against that clock; the lock protocol's rule ("untouched
// for more than 15 s is abandoned") is then applied to what this process
// has watched: the same entry (device and inode) with the same last-write
// time, first seen so long ago. A touched or replaced lock starts again.
// Renaming the entry keeps what was seen (its last-write time stays).
//
// Safe from any thread; takes only its own mutex. At most kMaxLockSightings
// entries are remembered (the oldest sightings are forgotten first: a lock
// forgotten is only watched again from the start).
#include <sys/stat.h>

#include <chrono>
#include <cstddef>

namespace velna {

inline constexpr std::size_t kMaxLockSightings = 4096;

// Records the sighting of the entry `st` and answers when it was first seen
// unchanged (now, for a first sighting).
std::chrono::steady_clock::time_point lock_first_seen(const struct stat& st);

}  // namespace velna
