// The activity feed: loading, recording events and carrying paths on rename.
#include "versions/activity_feed.hpp"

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

Status save_activity_feed(const fs::path& root, const ActivityFeed& feed) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto data = ensure_project_data_dir(*dir); !data) return data;
  if (auto written = write_atomic(*dir, data_path(kActivityFileName), serialize_activity_feed_pretty(feed)); !written) {
    return fail(fmt::format("Failed to write activity feed: {}", written.error()));
  }
  return {};
}

Result<ActivityEvent> record_activity(const fs::path& root, ActivityType type, std::optional<std::string> file_path,
                                      std::optional<std::string> version_id, std::optional<std::string> proposal_id,
                                      const VersionSource& source, std::string description,
                                      const VersionClock& clock) {
  auto lock = lock_activity_feed(root);
  if (!lock) return lock.failure();
  auto feed = load_store_file_for_change<ActivityFeed>(root, kActivityFileName, kDisplayName, kUnreadableFeed);
  if (!feed) return feed.failure();
  ActivityEvent event{.id = short_uuid_id(7),
                      .activity_type = type,
                      .timestamp = clock.now(),
                      .file_path = std::move(file_path),
                      .version_id = std::move(version_id),
                      .proposal_id = std::move(proposal_id),
                      .source = source,
                      .description = std::move(description)};
  feed->events.insert(feed->events.begin(), event);
  if (auto saved = save_activity_feed(root, *feed); !saved) return saved.failure();
  return event;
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
  // Nothing to carry in a project without a data folder: no lock is made.
  auto lock = lock_data_file(root, kActivityFileName, false);
  if (!lock) return lock.failure();
  auto feed = load_store_file_for_change<ActivityFeed>(root, kActivityFileName, kDisplayName, kUnreadableFeed);
  if (!feed) return feed.failure();
  std::size_t changed = 0;
  for (auto& event : feed->events) {
    if (event.file_path && *event.file_path == old_path) {
      event.file_path = new_path;
      ++changed;
    }
  }
  if (changed == 0) return changed;
  if (auto saved = save_activity_feed(root, *feed); !saved) return saved.failure();
  return changed;
}

}  // namespace velna
