#pragma once
// The project's activity feed, <root>/.velna.nosync/activity.json: what
// happened, newest first; it only grows. Every change holds the feed's
// cross-process lock from its load to its save, so two processes (or
// threads) recording at once lose no event.
//
// A large feed is not rewritten for every event: new events are appended to
// "activity.recent.jsonl" beside it (one compact event a line, oldest first),
// which is folded into activity.json, written whole with write_atomic, once
// it has grown past a bound, and by every change that rewrites the feed
// anyway. A load reads the recent lines first and then activity.json, and
// puts the recent events that the feed does not hold yet (by id and time) at
// its front; a torn last line, or any line that does not read as an event, is
// skipped, so a crash in the middle of an append loses at most that event.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/flush_group.hpp"
#include "records/version_records.hpp"
#include "state/atomic_store.hpp"
#include "support/result.hpp"
#include "versions/version_clock.hpp"

namespace velna {

inline constexpr std::string_view kActivityFileName = "activity.json";
inline constexpr std::string_view kRecentActivityFileName = "activity.recent.jsonl";
// Appending starts once activity.json is this large (a smaller feed is
// rewritten whole as cheaply), and the recent events are folded into it once
// their file is this large.
inline constexpr std::uint64_t kAppendFeedBytes = 64 * 1024;
inline constexpr std::uint64_t kFoldRecentBytes = 64 * 1024;

// The feed's full path, for messages; the feed itself is reached through the
// project folder handle.
std::filesystem::path activity_feed_path(const std::filesystem::path& root);

// The feed's lock (".velna.nosync/activity.json.lock"), the data folder made
// first; a caller may hold it around several recordings, which then take it
// again at once. The errors of acquire_file_lock.
Result<FileLockGuard> lock_activity_feed(const std::filesystem::path& root);

// The stored feed, or its first `limit` events; empty when absent. An
// unreadable file stays in place and is never overwritten (the next save
// fails instead); a corrupt one is copied aside to "<file>.corrupt.<seconds>"
// first. Never fails. activity.json is read again only when it is another
// file than at the last read (any rewrite is), so reading the feed after a
// save costs the recent events, not the history. Safe from any thread.
ActivityFeed load_activity_feed(const std::filesystem::path& root, std::optional<std::size_t> limit = std::nullopt);

// Writes the whole feed (which holds the recent events: it was loaded whole)
// and then, once it is durable, removes the recent file.
// "Failed to write activity feed: {}" and the errors of ensure_project_data_dir.
// With `later`, the file is left unflushed in the group and the recent file
// stays (a load skips the events the feed holds already).
Status save_activity_feed(const std::filesystem::path& root, const ActivityFeed& feed, FlushGroup* later = nullptr);

// Puts a new event at the front of the feed and saves it; answers the event.
// "Activity feed could not be read; left as it is" when the file exists but
// could not be read or set aside.
Result<ActivityEvent> record_activity(const std::filesystem::path& root, ActivityType type,
                                      std::optional<std::string> file_path, std::optional<std::string> version_id,
                                      std::optional<std::string> proposal_id, const VersionSource& source,
                                      std::string description, const VersionClock& clock = {});

Result<ActivityEvent> record_version_created(const std::filesystem::path& root, const std::string& file_path,
                                             const std::string& version_id, const VersionSource& source,
                                             const std::string& description);

// Described "Restored {file} to version {from}"; the event's version is the new one.
Result<ActivityEvent> record_file_restored(const std::filesystem::path& root, const std::string& file_path,
                                           const std::string& from_version_id, const std::string& new_version_id,
                                           const VersionSource& source);

// Described "Created named version '{name}' for {file}".
Result<ActivityEvent> record_named_version_created(const std::filesystem::path& root, const std::string& file_path,
                                                   const std::string& version_id, const std::string& name,
                                                   const VersionSource& source);

Result<ActivityEvent> record_proposal_accepted(const std::filesystem::path& root, const std::string& proposal_id,
                                               const std::string& description, const VersionSource& source);

// A new event (fresh id, the time now) for record_activities.
ActivityEvent new_activity_event(ActivityType type, std::optional<std::string> file_path,
                                  std::optional<std::string> version_id, std::optional<std::string> proposal_id,
                                  const VersionSource& source, std::string description, const VersionClock& clock = {});

// Puts the events at the front of the feed, the last one of the list newest,
// with one load and one save (an accept records all its events at once), or
// one append to the recent file when the feed is large. With `later`, an
// append is left unflushed in the group, and so is the folder of a feed
// rewritten whole when no recent file is there (a whole feed is flushed
// before it is renamed into place either way). The errors of record_activity.
Status record_activities(const std::filesystem::path& root, const std::vector<ActivityEvent>& events,
                         FlushGroup* later = nullptr);

// Takes out the events with these ids, of those only the ones `own` accepts
// when it is given (event ids are short: an older event may carry the same
// id); saves only when one was there.
Status remove_activities(const std::filesystem::path& root, const std::vector<std::string>& ids,
                         const std::function<bool(const ActivityEvent&)>& own = {});

// Rewrites the file path of every event naming exactly the old path; saves
// only when one changed. Answers how many changed.
Result<std::size_t> rename_activity_path(const std::filesystem::path& root, const std::string& old_path,
                                         const std::string& new_path);

// The same for several (old, new) moves in order, with one load and one save.
Result<std::size_t> rename_activity_paths(const std::filesystem::path& root,
                                          const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace velna
