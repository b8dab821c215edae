// The sightings of lock entries by this process, for locks its wall clock
// cannot age.
#include "state/lock_sightings.hpp"

#include <map>
#include <mutex>
#include <tuple>

namespace velna {
namespace {

using Steady = std::chrono::steady_clock;

// Ordered by device first, because an inode number is unique only within its device.
struct SightingKey {
  dev_t device;
  ino_t inode;
  bool operator<(const SightingKey& o) const { return std::tie(device, inode) < std::tie(o.device, o.inode); }
};

struct Sighting {
  timespec mtime;
  Steady::time_point first;
};

struct Sightings {
  std::mutex mutex;
  std::map<SightingKey, Sighting> seen;
};

Sightings& sightings() {
  static Sightings* all = new Sightings();  // outlives detached threads at exit
  return *all;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The clock is read before the mutex is taken, so time spent waiting for the mutex is not counted.
Steady::time_point lock_first_seen(const struct stat& st) {
  Sightings& all = sightings();
  const auto now = Steady::now();
  std::lock_guard lock(all.mutex);
  const SightingKey key{st.st_dev, st.st_ino};
  if (auto it = all.seen.find(key); it != all.seen.end()) {
    // An unchanged entry keeps its first time: seen at 100 s and again at 116 s, it still answers
    // 100 s.
    if (same_time(it->second.mtime, st.st_mtim)) return it->second.first;
    it->second = Sighting{st.st_mtim, now};
    return now;
  }
  // Only a new key gets here. One entry is erased before the insert below, so the map never
  // outgrows the limit; the scan is linear but runs only when the map is full.
  if (all.seen.size() >= kMaxLockSightings) {
    auto oldest = all.seen.begin();
    for (auto it = all.seen.begin(); it != all.seen.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    all.seen.erase(oldest);
  }
  all.seen.emplace(key, Sighting{st.st_mtim, now});
  return now;
}

}  // namespace velna
