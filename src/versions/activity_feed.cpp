// The activity feed: loading, recording events and carrying paths on rename.
#include "versions/activity_feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "records/json/codec.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/ids.hpp"
#include "versions/activity_kept_read.hpp"
#include "versions/store_file.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kActivityFeedName = "activity feed";
constexpr std::string_view kUnreadableFeed = "Activity feed could not be read; left as it is";

std::string recent_path() { return data_path(kRecentActivityFileName); }

Failure os_error(int err) { return fail(os_error_text(err), err); }

// The events of the recent file's lines, oldest first; a line that does not
// read as an event is skipped. A torn line never does: no part of an event's
// compact text short of its closing brace is a whole value.
std::vector<ActivityEvent> read_recent_lines(std::string_view text) {
  std::vector<ActivityEvent> events;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) {
      if (auto event = deserialize_activity_event(text.substr(at, end - at))) events.push_back(std::move(*event));
    }
    at = end + 1;
  }
  return events;
}

std::vector<ActivityEvent> load_recent(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir) return {};
  auto text = read_whole(*dir, recent_path(), Links::None);
  return text ? read_recent_lines(*text) : std::vector<ActivityEvent>{};
}

// The status of a regular file in the data folder; none when absent or not one.
std::optional<struct stat> data_file_status(const ProjectDir& dir, std::string_view name) {
  auto st = stat_entry(dir, data_path(name), Links::None, false);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return *st;
}

// The recent events, newest first, that the feed does not hold yet (by
// `in_feed`, of an event key), each once. A fold that was cut short after
// writing the feed leaves its events in both.
template <class InFeed>
std::vector<ActivityEvent> fresh_recent(const std::vector<ActivityEvent>& recent, const InFeed& in_feed) {
  std::unordered_set<std::string> seen;
  std::vector<ActivityEvent> fresh;
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    std::string key = activity_event_key(*it);
    if (!in_feed(key) && seen.insert(std::move(key)).second) fresh.push_back(*it);
  }
  return fresh;
}

// Puts the recent events the feed does not hold yet at its front, newest first.
void merge_recent(ActivityFeed& feed, const std::vector<ActivityEvent>& recent) {
  if (recent.empty()) return;
  std::unordered_set<std::string> in_feed;
  in_feed.reserve(feed.events.size());
  for (const auto& e : feed.events) in_feed.insert(activity_event_key(e));
  std::vector<ActivityEvent> fresh =
      fresh_recent(recent, [&](const std::string& key) { return in_feed.contains(key); });
  feed.events.insert(feed.events.begin(), std::make_move_iterator(fresh.begin()),
                     std::make_move_iterator(fresh.end()));
}

// The identity of activity.json as it is now; none when it is not there.
std::optional<FileIdentity> feed_file_identity(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir) return std::nullopt;
  const auto st = data_file_status(*dir, kActivityFileName);
  if (!st) return std::nullopt;
  return file_identity_of(*st);
}

std::shared_ptr<const StoredFeed> read_stored_feed(const fs::path& root) {
  // Looked at before it is read: a feed replaced meanwhile is kept under the
  // older identity, which no file has any more, so it is read again next time.
  const auto identity = feed_file_identity(root);
  if (identity) {
    if (auto kept = kept_feed(root, *identity)) return kept;
  }
  auto loaded = load_store_file<ActivityFeed>(root, kActivityFileName, kActivityFeedName);
  auto stored = make_stored(loaded ? std::move(loaded->events) : std::vector<ActivityEvent>{}, nullptr, false);
  if (identity && loaded) keep_feed(root, *identity, stored);
  return stored;
}

// The size of a regular file in the data folder; none when absent or not one.
std::optional<std::uint64_t> data_file_size(const ProjectDir& dir, std::string_view name) {
  const auto st = data_file_status(dir, name);
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

// True when the events go to the recent file: the feed is large and the
// recent file still small. Otherwise the feed is loaded and written whole,
// which also folds the recent events into it.
bool append_pays(const ProjectDir& dir) {
  const auto feed = data_file_size(dir, kActivityFileName);
  if (!feed || *feed < kAppendFeedBytes) return false;
  const auto recent = data_file_size(dir, kRecentActivityFileName);
  if (!recent) return !stat_entry(dir, recent_path(), Links::None, false).ok();  // absent, not something else
  return *recent < kFoldRecentBytes;
}

// Appends one line per event, after a line break when the last append was
// cut short, so a torn line never swallows the next one. With `later` the
// file is left unflushed in the group; otherwise it is flushed now (and its
// folder too when the file is new, so that its name is durable as well).
Status append_recent(const ProjectDir& dir, const std::vector<ActivityEvent>& events, FlushGroup* later) {
  auto parent = open_parent(dir, recent_path(), Links::None);
  if (!parent) return parent.failure();
  UniqueFd fd(::openat(parent->dir.fd, parent->name.c_str(),
                       O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_error(errno);
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  std::string lines;
  char last = '\n';
  if (st.st_size > 0 && (::pread(fd.fd, &last, 1, st.st_size - 1) != 1 || last != '\n')) lines += '\n';
  for (const auto& e : events) {
    lines += json::to_compact(e);
    lines += '\n';
  }
  if (const int err = write_all(fd.fd, lines); err != 0) return os_error(err);
  FlushGroup now;
  FlushGroup& group = later ? *later : now;
  group.add(std::move(fd));
  // The folder as opened for the walk may not take a flush: opened again
  // for reading.
  if (st.st_size == 0) group.add(UniqueFd(::openat(parent->dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return later ? Status{} : flush_all(now);
}

// False when no event names one of the paths, as the kept read and the
// recent lines tell without loading the feed; none when activity.json is not
// the file the kept read was made of.
std::optional<bool> feed_names_any(const fs::path& root, const std::unordered_set<std::string>& paths) {
  const auto identity = feed_file_identity(root);
  const auto kept = identity ? kept_feed(root, *identity) : nullptr;
  if (!kept) return std::nullopt;
  const auto names = [&](const ActivityEvent& e) { return e.file_path && paths.contains(*e.file_path); };
  for (const StoredFeed* s = kept.get(); s; s = s->older.get()) {
    if (std::any_of(s->events.begin(), s->events.end(), names)) return true;
  }
  const auto recent = load_recent(root);
  return std::any_of(recent.begin(), recent.end(), names);
}

// The feed as stored plus the recent events it does not hold yet.
Result<ActivityFeed> load_feed_for_change(const fs::path& root) {
  auto recent = load_recent(root);
  auto feed = load_store_file_for_change<ActivityFeed>(root, kActivityFileName, kActivityFeedName, kUnreadableFeed);
  if (feed) merge_recent(*feed, recent);
  return feed;
}

// About what one event takes in the stored text, and a little more.
constexpr size_t kPrettyEventBytes = 400;

// Writes the whole feed; then, unless it is left to `later`, removes the
// recent file, whose events the feed holds now.
Status save_feed(const fs::path& root, const ActivityFeed& feed, FlushGroup* later, FileIdentity* written) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto data = ensure_project_data_dir(*dir); !data) return data;
  // Room for the whole text at once: a long feed is tens of megabytes, and
  // growing the text step by step costs more than writing it.
  const std::string text = json::to_pretty(feed, feed.events.size() * kPrettyEventBytes);
  if (auto saved = write_atomic(*dir, data_path(kActivityFileName), text, later, written); !saved) {
    return fail(fmt::format("Failed to write activity feed: {}", saved.error()));
  }
  if (!later) (void)remove_file(*dir, recent_path(), Links::None);
  return {};
}

// Writes the whole feed, which is then the kept read; its folder is left in
// `later` when given (for a caller with no recent file to remove).
Status save_and_keep(const fs::path& root, ActivityFeed feed, FlushGroup* later = nullptr) {
  FileIdentity written;
  if (auto saved = save_feed(root, feed, later, &written); !saved) return saved;
  keep_feed(root, written, make_stored(std::move(feed.events), nullptr, true));
  return {};
}

// How the stored text of a feed with events begins and ends.
constexpr std::string_view kFeedHead = "{\n  \"events\": [";
constexpr std::string_view kFeedTail = "\n  ]\n}";

// Whether the open feed file of `size` bytes begins and ends so.
bool has_feed_ends(int fd, off_t size) {
  const auto head = static_cast<off_t>(kFeedHead.size()), tail = static_cast<off_t>(kFeedTail.size());
  if (size < head + tail) return false;
  std::string ends(kFeedHead.size() + kFeedTail.size(), '\0');
  if (::pread(fd, ends.data(), kFeedHead.size(), 0) != head) return false;
  if (::pread(fd, ends.data() + head, kFeedTail.size(), size - tail) != tail) return false;
  return ends.starts_with(kFeedHead) && ends.ends_with(kFeedTail);
}

// Puts the events (and the recent ones) in front of a feed this process
// wrote and still keeps, without writing the kept events again: the new
// file is the text of the events it adds, then the old file's events as
// they stand, copied in the kernel. Byte for byte what a whole write of the
// feed gives. None when activity.json is not that file; the caller then
// loads and writes the feed whole.
std::optional<Status> fold_into_kept(const fs::path& root, const ProjectDir& dir,
                                     const std::vector<ActivityEvent>& events, FlushGroup* later) {
  auto file = open_file(dir, data_path(kActivityFileName), Links::None);
  if (!file) return std::nullopt;
  struct stat st{};
  if (::fstat(file->fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto kept = kept_feed(root, file_identity_of(st));
  if (!kept || !kept->written_here || kept->total == 0 || !has_feed_ends(file->fd.fd, st.st_size)) {
    return std::nullopt;
  }
  std::vector<ActivityEvent> front(events.rbegin(), events.rend());
  auto fresh = fresh_recent(load_recent(root), [&](const std::string& key) { return stored_holds(*kept, key); });
  front.insert(front.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  if (front.empty()) return std::nullopt;
  std::string text = serialize_activity_feed_pretty(ActivityFeed{front});
  if (!text.ends_with(kFeedTail)) return std::nullopt;
  text.resize(text.size() - kFeedTail.size());
  text += ',';
  const int old_fd = file->fd.fd;
  const off_t old_size = st.st_size;
  const WriteContents contents{text.size() + static_cast<size_t>(old_size) - kFeedHead.size(),
                               [&](int fd) -> Status {
                                 if (const int err = write_all(fd, text); err != 0) return os_error(err);
                                 if (const int err = copy_bytes(old_fd, static_cast<off_t>(kFeedHead.size()),
                                                                old_size, fd);
                                     err != 0) {
                                   return os_error(err);
                                 }
                                 return {};
                               }};
  FileIdentity written;
  if (auto saved = write_atomic(dir, data_path(kActivityFileName), contents, later, &written); !saved) {
    return fail(fmt::format("Failed to write activity feed: {}", saved.error()));
  }
  keep_feed(root, written, make_stored(std::move(front), std::move(kept), true));
  if (!later) (void)remove_file(dir, recent_path(), Links::None);
  return Status{};
}

}  // namespace

fs::path activity_feed_path(const fs::path& root) { return project_data_dir(root) / kActivityFileName; }

Result<FileLockGuard> lock_activity_feed(const fs::path& root) {
  return lock_data_file(root, kActivityFileName, true);
}

ActivityFeed load_activity_feed(const fs::path& root, std::optional<std::size_t> limit) {
  // The recent lines first: a fold that runs meanwhile then finds its events
  // in the feed at the latest, never in neither.
  const auto recent = load_recent(root);
  const auto stored = read_stored_feed(root);
  ActivityFeed feed;
  feed.events = fresh_recent(recent, [&](const std::string& key) { return stored_holds(*stored, key); });
  const size_t wanted = std::min(limit.value_or(SIZE_MAX), feed.events.size() + stored->total);
  if (feed.events.size() > wanted) feed.events.resize(wanted);
  feed.events.reserve(wanted);
  copy_stored_front(*stored, wanted - feed.events.size(), feed.events);
  return feed;
}

Status save_activity_feed(const fs::path& root, const ActivityFeed& feed, FlushGroup* later) {
  return save_feed(root, feed, later, nullptr);
}

ActivityEvent new_activity_event(ActivityType type, std::optional<std::string> file_path,
                                  std::optional<std::string> version_id, std::optional<std::string> proposal_id,
                                  const VersionSource& source, std::string description, const VersionClock& clock) {
  return ActivityEvent{.id = short_uuid_id(7),
                       .activity_type = type,
                       .timestamp = clock.now(),
                       .file_path = std::move(file_path),
                       .version_id = std::move(version_id),
                       .proposal_id = std::move(proposal_id),
                       .source = source,
                       .description = std::move(description)};
}

Result<ActivityEvent> record_activity(const fs::path& root, ActivityType type, std::optional<std::string> file_path,
                                      std::optional<std::string> version_id, std::optional<std::string> proposal_id,
                                      const VersionSource& source, std::string description,
                                      const VersionClock& clock) {
  ActivityEvent event = new_activity_event(type, std::move(file_path), std::move(version_id), std::move(proposal_id),
                                           source, std::move(description), clock);
  if (auto recorded = record_activities(root, {event}); !recorded) return recorded.failure();
  return event;
}

Status record_activities(const fs::path& root, const std::vector<ActivityEvent>& events, FlushGroup* later) {
  auto lock = lock_activity_feed(root);
  if (!lock) return lock.failure();
  // A feed rewritten whole has its folder flushed at once when a recent
  // file is to go after it (only once the feed that holds its events is
  // durable), else with the caller's group.
  FlushGroup* folder_later = nullptr;
  if (auto dir = open_project_for_store(root)) {
    if (append_pays(*dir)) {
      if (auto appended = append_recent(*dir, events, later); !appended) {
        return fail(fmt::format("Failed to write activity feed: {}", appended.error()));
      }
      return {};
    }
    const auto recent = stat_entry(*dir, recent_path(), Links::None, false);
    if (!recent && recent.error_code() == ENOENT) folder_later = later;
    if (auto folded = fold_into_kept(root, *dir, events, folder_later)) return *folded;
  }
  auto feed = load_feed_for_change(root);
  if (!feed) return feed.failure();
  feed->events.insert(feed->events.begin(), events.rbegin(), events.rend());
  // Flushed before its rename: a feed rewritten whole is never renamed into
  // place unflushed.
  return save_and_keep(root, std::move(*feed), folder_later);
}

Status remove_activities(const fs::path& root, const std::vector<std::string>& ids,
                         const std::function<bool(const ActivityEvent&)>& own) {
  auto lock = lock_data_file(root, kActivityFileName, false);
  if (!lock) return lock.failure();
  auto feed = load_feed_for_change(root);
  if (!feed) return feed.failure();
  const std::unordered_set<std::string> taken(ids.begin(), ids.end());
  const auto removed = std::erase_if(feed->events, [&](const ActivityEvent& e) {
    return taken.contains(e.id) && (!own || own(e));
  });
  if (removed == 0) return {};
  return save_and_keep(root, std::move(*feed));
}

Result<ActivityEvent> record_version_created(const fs::path& root, const std::string& file_path,
                                             const std::string& version_id, const VersionSource& source,
                                             const std::string& description) {
  return record_activity(root, ActivityType::VersionCreated, file_path, version_id, std::nullopt, source,
                         description);
}

Result<ActivityEvent> record_file_restored(const fs::path& root, const std::string& file_path,
                                           const std::string& from_version_id, const std::string& new_version_id,
                                           const VersionSource& source) {
  return record_activity(root, ActivityType::FileRestored, file_path, new_version_id, std::nullopt, source,
                         fmt::format("Restored {} to version {}", file_path, from_version_id));
}

Result<ActivityEvent> record_named_version_created(const fs::path& root, const std::string& file_path,
                                                   const std::string& version_id, const std::string& name,
                                                   const VersionSource& source) {
  return record_activity(root, ActivityType::NamedVersionCreated, file_path, version_id, std::nullopt, source,
                         fmt::format("Created named version '{}' for {}", name, file_path));
}

Result<ActivityEvent> record_proposal_accepted(const fs::path& root, const std::string& proposal_id,
                                               const std::string& description, const VersionSource& source) {
  return record_activity(root, ActivityType::ProposalAccepted, std::nullopt, std::nullopt, proposal_id, source,
                         description);
}

Result<std::size_t> rename_activity_path(const fs::path& root, const std::string& old_path,
                                         const std::string& new_path) {
  return rename_activity_paths(root, {{old_path, new_path}});
}

Result<std::size_t> rename_activity_paths(const fs::path& root,
                                          const std::vector<std::pair<std::string, std::string>>& moves) {
  // Nothing to carry in a project without a data folder: no lock is made.
  auto lock = lock_data_file(root, kActivityFileName, false);
  if (!lock) return lock.failure();
  // A file that has no events (never saved here) is the common case of a
  // long-lived project, whose feed is megabytes: then nothing is loaded.
  std::unordered_set<std::string> old_paths;
  for (const auto& move : moves) old_paths.insert(move.first);
  if (feed_names_any(root, old_paths) == false) return std::size_t{0};
  auto feed = load_feed_for_change(root);
  if (!feed) return feed.failure();
  std::size_t changed = 0;
  for (const auto& [old_path, new_path] : moves) {
    for (auto& event : feed->events) {
      if (event.file_path && *event.file_path == old_path) {
        event.file_path = new_path;
        ++changed;
      }
    }
  }
  if (changed == 0) return changed;
  if (auto saved = save_and_keep(root, std::move(*feed)); !saved) return saved.failure();
  return changed;
}

}  // namespace velna
