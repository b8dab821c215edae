/*
 * Holds one parsed feed in memory for the whole process, as a chain of immutable segments running
 * from newest to oldest. keep_feed replaces the slot and kept_feed hands it out only when both
 * root and file identity match, so work on a second project evicts the first. Chains are built by
 * make_stored and walked by the lookup and copy functions without the mutex, which guards only the
 * slot.
 */
#include "versions/activity_kept_read.hpp"

#include <algorithm>
#include <mutex>

namespace velna {
namespace {

// Segments past this many are made one again, so that looking an event up
// stays cheap.
constexpr size_t kMaxStoredSegments = 32;

struct LastFeedRead {
  std::mutex mutex;
  std::string root;
  FileIdentity identity;
  std::shared_ptr<const StoredFeed> stored;
};

LastFeedRead& last_feed_read() {
  static auto* last = new LastFeedRead;  // never destroyed: a command may still read at exit
  return *last;
}

}  // namespace

std::string activity_event_key(const ActivityEvent& e) {
  return e.id + '@' + std::to_string(e.timestamp.seconds) + '.' + std::to_string(e.timestamp.nanos);
}

bool stored_holds(const StoredFeed& stored, const std::string& key) {
  for (const StoredFeed* s = &stored; s; s = s->older.get()) {
    if (s->keys.contains(key)) return true;
  }
  return false;
}

void copy_stored_front(const StoredFeed& stored, size_t n, std::vector<ActivityEvent>& out) {
  for (const StoredFeed* s = &stored; s && n > 0; s = s->older.get()) {
    // With segments of 3 and 10 events and n = 5, this takes 3, then 2.
    const size_t take = std::min(n, s->events.size());
    out.insert(out.end(), s->events.begin(), s->events.begin() + static_cast<std::ptrdiff_t>(take));
    n -= take;
  }
}

std::shared_ptr<const StoredFeed> make_stored(std::vector<ActivityEvent> events,
                                              std::shared_ptr<const StoredFeed> older, bool written_here) {
  // An older chain of depth 32 is flattened behind the new events, giving depth 1; this must
  // precede the key loop, so that the copied events get keys too.
  if (older && older->depth >= kMaxStoredSegments) {
    copy_stored_front(*older, older->total, events);
    older = nullptr;
  }
  auto stored = std::make_shared<StoredFeed>();
  stored->keys.reserve(events.size());
  for (const auto& e : events) stored->keys.insert(activity_event_key(e));
  stored->events = std::move(events);
  stored->total = stored->events.size() + (older ? older->total : 0);
  stored->depth = older ? older->depth + 1 : 1;
  // Moved last, because total and depth above still read it.
  stored->older = std::move(older);
  stored->written_here = written_here;
  return stored;
}

std::shared_ptr<const StoredFeed> kept_feed(const std::filesystem::path& root, const FileIdentity& identity) {
  LastFeedRead& last = last_feed_read();
  std::lock_guard lock(last.mutex);
  // The caller shares ownership, so its feed survives a later keep_feed.
  if (last.stored && last.root == root.native() && last.identity == identity) return last.stored;
  return nullptr;
}

void keep_feed(const std::filesystem::path& root, const FileIdentity& identity,
               std::shared_ptr<const StoredFeed> stored) {
  LastFeedRead& last = last_feed_read();
  std::lock_guard lock(last.mutex);
  last.root = root.native();
  last.identity = identity;
  last.stored = std::move(stored);
}

}  // namespace velna
