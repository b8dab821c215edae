#pragma once
// The activity feed last read or written by this process, kept while
// activity.json stays the same file (device, inode, size and time): the
// history panel reads the feed after every save, a long-lived project's
// feed is megabytes of JSON, and a save only appends to the recent file.
// Every rewrite of the feed is a new file, so a kept read never outlives
// the file it was made of. Safe from any thread.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/file_read.hpp"
#include "records/version_records.hpp"

namespace velna {

// An event is known by its id and its time together (ids are short enough to
// repeat over a long history).
std::string activity_event_key(const ActivityEvent& e);

// activity.json's events, newest first: those of this segment, then those
// of the older segments. A fold puts the events it adds in a segment of
// their own in front of the feed it folded into, so nothing held already is
// copied. Never changed once made.
struct StoredFeed {
  std::vector<ActivityEvent> events;
  std::unordered_set<std::string> keys;  // of `events`
  std::shared_ptr<const StoredFeed> older;
  size_t total = 0;  // here and in every older segment
  size_t depth = 1;
  // The file's bytes are the pretty text of these events as this process
  // wrote them, so a fold may keep them as they are.
  bool written_here = false;
};

// Whether an event with this key is in any segment.
bool stored_holds(const StoredFeed& stored, const std::string& key);

// Appends the first `n` stored events to `out`.
void copy_stored_front(const StoredFeed& stored, size_t n, std::vector<ActivityEvent>& out);

// A segment of `events` in front of `older` (none: the whole feed).
std::shared_ptr<const StoredFeed> make_stored(std::vector<ActivityEvent> events,
                                              std::shared_ptr<const StoredFeed> older, bool written_here);

// The kept read of the project's activity.json when it was made of the file
// with this identity; none otherwise.
std::shared_ptr<const StoredFeed> kept_feed(const std::filesystem::path& root, const FileIdentity& identity);

// Keeps `stored` as the read of the file with this identity, in place of
// any other.
void keep_feed(const std::filesystem::path& root, const FileIdentity& identity,
               std::shared_ptr<const StoredFeed> stored);

}  // namespace velna
