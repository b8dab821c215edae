// The activity feed: loading, recording events and carrying paths on rename.
#include "versions/activity_feed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/ids.hpp"
#include "versions/store_file.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDisplayName = "activity feed";
constexpr std::string_view kUnreadableFeed = "Activity feed could not be read; left as it is";

}  // namespace

fs::path activity_feed_path(const fs::path& root) { return project_data_dir(root) / kActivityFileName; }

Result<FileLockGuard> lock_activity_feed(const fs::path& root) {
  return lock_data_file(root, kActivityFileName, true);
}

ActivityFeed load_activity_feed(const fs::path& root) {
  return load_store_file<ActivityFeed>(root, kActivityFileName, kDisplayName).value_or(ActivityFeed{});
}

Status save_activity_feed(const fs::path& root, const ActivityFeed& feed, FlushGroup* later) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto data = ensure_project_data_dir(*dir); !data) return data;
  if (auto written =
          write_atomic(*dir, data_path(kActivityFileName), serialize_activity_feed_pretty(feed), later);
      !written) {
    return fail(fmt::format("Failed to write activity feed: {}", written.error()));
  }
  return {};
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
  auto feed = load_store_file_for_change<ActivityFeed>(root, kActivityFileName, kDisplayName, kUnreadableFeed);
  if (!feed) return feed.failure();
  feed->events.insert(feed->events.begin(), events.rbegin(), events.rend());
  return save_activity_feed(root, *feed, later);
}

Status remove_activities(const fs::path& root, const std::vector<std::string>& ids) {
  auto lock = lock_data_file(root, kActivityFileName, false);
  if (!lock) return lock.failure();
  auto feed = load_store_file_for_change<ActivityFeed>(root, kActivityFileName, kDisplayName, kUnreadableFeed);
  if (!feed) return feed.failure();
  const auto removed = std::erase_if(feed->events, [&](const ActivityEvent& e) {
    return std::find(ids.begin(), ids.end(), e.id) != ids.end();
  });
  if (removed == 0) return {};
  return save_activity_feed(root, *feed);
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
  auto feed = load_store_file_for_change<ActivityFeed>(root, kActivityFileName, kDisplayName, kUnreadableFeed);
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
  if (auto saved = save_activity_feed(root, *feed); !saved) return saved.failure();
  return changed;
}

}  // namespace velna
