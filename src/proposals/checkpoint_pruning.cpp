// Checkpoint pruning and statistics.
#include "proposals/checkpoint_pruning.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "platform/project_dir.hpp"
#include "proposals/checkpoint_store.hpp"
#include "state/data_dirs.hpp"
#include "state/preferences_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The summed size of the checkpoints folder's JSON files (links are nobody's
// checkpoints and are not followed).
std::uint64_t folder_json_size(const ProjectDir& dir) {
  std::uint64_t total = 0;
  auto folder = open_folder(dir, kCheckpointsRel, Links::None);
  // A folder that cannot be opened or listed counts as 0 bytes, not as an error.
  if (!folder) return 0;
  auto entries = list_open_folder(folder->fd.fd);
  if (!entries) return 0;
  for (const auto& entry : *entries) {
    // Links and subfolders have another entry type and drop out here, before anything is measured.
    if (!entry.name.ends_with(".json") || entry.name == ".json" || entry.type != DT_REG) continue;
    struct stat st{};
    // An entry that vanished after the listing fails this call and adds nothing.
    if (::fstatat(folder->fd.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

std::int64_t whole_seconds_between(const DateTime& from, const DateTime& to) {
  // 128 bits, since a 64-bit count of nanoseconds overflows after about 292 years. From 10 s +
  // 900,000,000 ns to 12 s + 100,000,000 ns gives 2,000,000,000 - 800,000,000 = 1,200,000,000 ns,
  // so 1 second. Negative when `from` is the later one.
  const __int128 ns = (static_cast<__int128>(to.seconds) - from.seconds) * 1'000'000'000 +
                      (static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos));
  return static_cast<std::int64_t>(ns / 1'000'000'000);  // toward zero
}

}  // namespace

Result<std::uint64_t> checkpoints_storage_size(AppState& state) {
  if (!root_path_copy(state)) return fail(std::string(kNoRootPathConfigured));
  const auto dir = open_current_project(state);
  // A root path that is set but whose folder does not open answers 0; only a missing root path is
  // an error.
  if (!dir) return std::uint64_t{0};
  return folder_json_size(*dir);
}

Result<PruneResult> prune_checkpoints(AppState& state, const CheckpointPruningSettings& settings) {
  PruneResult result;
  if (!settings.enabled) return result;
  // Taken before the index is loaded and held until return, so that the load, the deletions and
  // the save are one step to others who take this lock.
  auto lock = lock_checkpoint_index(state);
  if (!lock) return lock.failure();
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  // Widened before multiplying, so the product is computed in 64 bits.
  const std::uint64_t max_bytes = std::uint64_t{settings.max_size_mb} * kMegabyte;
  const std::int64_t max_age = std::int64_t{settings.max_age_days} * 86'400;
  const DateTime now = utc_now();

  std::set<std::string> protected_ids;
  // Relies on the index listing the newest checkpoint first: the first `min_checkpoints` entries
  // are the ones kept.
  for (size_t i = 0; i < index->checkpoints.size() && i < settings.min_checkpoints; ++i) {
    protected_ids.insert(index->checkpoints[i].id);
  }
  if (index->baseline_checkpoint_id) protected_ids.insert(*index->baseline_checkpoint_id);
  std::vector<std::pair<std::string, DateTime>> candidates;
  for (const auto& c : index->checkpoints) {
    if (!protected_ids.count(c.id)) candidates.emplace_back(c.id, c.timestamp);
  }
  // Oldest first, so ages never rise along the loop below; the early break depends on it.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  auto size = checkpoints_storage_size(state);
  if (!size) return size.failure();
  std::uint64_t total = *size;
  const auto dir = open_current_project(state);
  if (!dir) return fail(std::string(kNoRootPathConfigured));

  std::optional<std::string> failure;
  for (const auto& [id, stamp] : candidates) {
    const std::int64_t age = whole_seconds_between(stamp, now);
    // With limits of 100 MB and 30 days and a folder of 120 MB, a 10 MB checkpoint 40 days old
    // goes (110 left), then a 15 MB one 20 days old (95 left), and the loop stops there.
    if (!(total > max_bytes || age > max_age)) continue;
    const std::string file = checkpoint_file_rel(id);
    if (auto st = stat_entry(*dir, file, Links::None, false)) {
      // ENOENT means the file went away after the stat, which is as good as deleted.
      if (auto removed = remove_file(*dir, file, Links::None); !removed && removed.error_code() != ENOENT) {
        failure = fmt::format("Failed to delete checkpoint {}: {}", id, removed.error());
        break;
      }
      // Clamped because the file may have changed since the folder was summed, and an unsigned
      // total would wrap below zero.
      total -= std::min<std::uint64_t>(total, static_cast<std::uint64_t>(st->st_size));
    }
    // Also reached when no file was found for the id, so its summary leaves the index too.
    result.deleted_ids.push_back(id);
    // The candidates still to come are no older and the total is within its limit, so none of them
    // could qualify.
    if (age <= max_age && total <= max_bytes) break;
  }

  if (!result.deleted_ids.empty()) {
    const std::set<std::string> gone(result.deleted_ids.begin(), result.deleted_ids.end());
    std::erase_if(index->checkpoints, [&](const Checkpoint& c) { return gone.count(c.id) > 0; });
    // Saved before a deletion failure is reported; if the save fails as well, its error is the one
    // returned.
    if (auto st = save_checkpoint_index(state, *index); !st) return st.failure();
  }
  if (failure) return fail(*failure);

  result.deleted_count = result.deleted_ids.size();
  result.remaining_count = index->checkpoints.size();
  result.remaining_size_bytes = total;
  // While the total is over the limit no candidate is skipped, so here every candidate has been
  // deleted.
  if (total > max_bytes) {
    result.warning = fmt::format(
        "Checkpoint storage ({:.1f} MB) exceeds limit ({} MB) but minimum checkpoint count ({}) prevents further pruning",
        static_cast<double>(total) / kMegabyte, settings.max_size_mb, settings.min_checkpoints);
  }
  return result;
}

Result<PruneResult> prune_checkpoints_manual(AppState& state) {
  if (auto st = load_preferences(state); !st) return st.failure();
  // The lambda returns a copy, so switching pruning on below leaves the stored preferences as they
  // are.
  auto settings = with_lock(state.preferences, [](const Preferences& p) { return p.checkpoint_pruning; });
  settings.enabled = true;
  return prune_checkpoints(state, settings);
}

Result<CheckpointStats> get_checkpoint_stats(AppState& state) {
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  auto size = checkpoints_storage_size(state);
  if (!size) return size.failure();
  CheckpointStats stats;
  stats.total_count = index->checkpoints.size();
  // Measured from the folder, while the count comes from the index: a JSON file the index does not
  // list adds to the size only.
  stats.total_size_bytes = *size;
  if (!index->checkpoints.empty()) {
    // Front and back are the newest and oldest by the index's order; both stamps keep their
    // defaults when it is empty.
    stats.newest_timestamp = format_datetime_offset(index->checkpoints.front().timestamp);
    stats.oldest_timestamp = format_datetime_offset(index->checkpoints.back().timestamp);
  }
  return stats;
}

}  // namespace velna
