// Thinning version histories, sweeping orphan blobs, the storage limit and
// the history statistics.
#include "versions/version_pruning.hpp"

#include <date/date.h>
#include <date/iso_week.h>

#include <time.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "proposals/decision_records.hpp"
#include "state/change_journal.hpp"
#include "state/data_dirs.hpp"
#include "support/background.hpp"
#include "support/parallel_for.hpp"
#include "versions/content_store.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kBytesPerMb = 1'048'576;

// Whole seconds of the age `now - t`, rounded down; negative in the future.
// Seconds since the epoch stay far inside 64 bits for every year from 0001
// to 9999, where nanoseconds would not.
std::int64_t age_seconds(DateTime now, DateTime t) {
  std::int64_t s = now.seconds - t.seconds;
  if (now.nanos < t.nanos) --s;
  return s;
}

// The window of `count` units of `unit_seconds`, in seconds (at most
// 2^32 weeks, far inside 64 bits).
std::int64_t window_seconds(std::uint64_t count, std::int64_t unit_seconds) {
  return static_cast<std::int64_t>(count) * unit_seconds;
}

// The age is strictly inside the window when its whole seconds are below it.
bool inside(std::int64_t age, std::int64_t window) { return age < window; }

std::int64_t utc_day(DateTime t) {
  return t.seconds >= 0 ? t.seconds / 86'400 : -((-t.seconds + 86'399) / 86'400);
}

// ISO week-numbering year and week of the UTC date, as one number.
std::int64_t iso_week_of(DateTime t) {
  const date::sys_days day{date::days{utc_day(t)}};
  const iso_week::year_weeknum_weekday iso{day};
  return static_cast<std::int64_t>(int(iso.year())) * 100 + static_cast<unsigned>(iso.weeknum());
}

VersionPruneResult& add_counts(VersionPruneResult& sum, const VersionPruneResult& one) {
  sum.versions_deleted += one.versions_deleted;
  sum.versions_remaining += one.versions_remaining;
  return sum;
}

// Thins one loaded index, writing it only when a version went: an index
// whose content did not change would be written with the same bytes. The
// caller holds the versions store's lock.
Result<VersionPruneResult> prune_index(const fs::path& root, const std::string& file_path, FileVersionIndex& index,
                                       const VersionPruningSettings& settings,
                                       const std::unordered_set<std::string>& protected_ids, DateTime now) {
  if (index.versions.empty()) return VersionPruneResult{};
  const auto doomed = versions_to_thin(index.versions, settings, protected_ids, now);
  if (!doomed.empty()) {
    const std::unordered_set<std::string> doomed_set(doomed.begin(), doomed.end());
    std::erase_if(index.versions, [&](const FileVersion& v) { return doomed_set.contains(v.version_id); });
    if (auto saved = save_version_index(root, file_path, index); !saved) return saved.failure();
  }
  VersionPruneResult result;
  result.versions_deleted = doomed.size();
  result.versions_remaining = index.versions.size();
  return result;
}

void add_hashes(const FileVersionIndex& index, std::unordered_set<std::string>& hashes) {
  for (const auto& v : index.versions) {
    hashes.insert(v.content_hash);
    if (v.before_content_hash) hashes.insert(*v.before_content_hash);
  }
}

std::int64_t realtime_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<FileIdentity> index_identity(const ProjectDir& project, const std::string& dir) {
  return version_index_identity(project, fmt::format("{}/{}/{}", versions_dir_rel(), dir, kVersionIndexFileName));
}

// A version folder's index as the pass read it, and when. Any write replaces
// the file, so another identity means it was written since. A replacement
// may get a freed inode back with the same size within the file system's
// clock tick, so an index whose time is not well before the read is read
// again as well.
struct IndexRead {
  std::optional<FileIdentity> identity;
  std::int64_t read_at_ns = 0;
};

bool written_since(const IndexRead& read, const std::optional<FileIdentity>& now) {
  constexpr std::int64_t kClockSlackNs = 1'000'000'000;
  return now != read.identity || (now && now->mtime_ns >= read.read_at_ns - kClockSlackNs);
}

// Adds the blobs named by every index written since the pass read it, and by
// every folder made since: the census the sweep relies on after the pass let
// other threads record versions. The caller holds the store's lock.
Status add_hashes_written_since(const ProjectDir& project, const std::unordered_map<std::string, IndexRead>& read,
                                std::unordered_set<std::string>& referenced) {
  auto dirs = list_version_dirs(project.root);
  if (!dirs) return dirs.failure();
  for (const auto& dir : *dirs) {
    const auto seen = read.find(dir);
    if (seen != read.end() && !written_since(seen->second, index_identity(project, dir))) continue;
    auto index = load_index_in(project, dir);
    if (!index) return index.failure();
    add_hashes(*index, referenced);
  }
  return {};
}

// Deletes the stored blobs outside `referenced`: (blobs deleted, bytes found
// unreferenced). Blobs that a change in progress may need to put a file back
// count as referenced.
Result<std::pair<std::uint64_t, std::uint64_t>> remove_blobs_except(const fs::path& root,
                                                                    std::unordered_set<std::string> referenced) {
  auto stored = list_content_hashes(root);
  if (!stored) return stored.failure();
  referenced.merge(journaled_hashes(root));
  // And those a revert of an accepted proposal would put back.
  if (auto dir = open_project_dir(root)) referenced.merge(decided_hashes(*dir));
  std::uint64_t blobs = 0, bytes = 0;
  for (const auto& hash : std::unordered_set<std::string>(stored->begin(), stored->end())) {
    if (referenced.contains(hash) || !is_content_hash(hash)) continue;
    if (auto size = content_size(root, hash)) bytes += *size;
    if (delete_content(root, hash)) ++blobs;
  }
  return std::pair{blobs, bytes};
}

}  // namespace

std::vector<std::string> versions_to_thin(const std::vector<FileVersion>& versions,
                                          const VersionPruningSettings& settings,
                                          const std::unordered_set<std::string>& protected_ids, DateTime now) {
  std::vector<std::string> doomed;
  if (versions.empty()) return doomed;
  const std::int64_t recent = window_seconds(settings.recent_hours, 3'600);
  const std::int64_t daily = window_seconds(settings.daily_retention_days, 86'400);
  const std::int64_t weekly = window_seconds(settings.weekly_retention_weeks, 604'800);

  // The retained list, by position, and the days and weeks it already holds.
  std::vector<size_t> retained{0};
  std::unordered_set<std::int64_t> days{utc_day(versions[0].timestamp)};
  std::unordered_set<std::int64_t> weeks{iso_week_of(versions[0].timestamp)};
  auto retain = [&](size_t i, std::int64_t day, std::int64_t week) {
    retained.push_back(i);
    days.insert(day);
    weeks.insert(week);
  };
  for (size_t i = 1; i < versions.size(); ++i) {
    const FileVersion& v = versions[i];
    const std::int64_t age = age_seconds(now, v.timestamp);
    const std::int64_t day = utc_day(v.timestamp), week = iso_week_of(v.timestamp);
    const bool kept_by_proposal = v.proposal_id.has_value() && v.trigger == VersionTrigger::ProposalAccepted;
    if (protected_ids.contains(v.version_id) || kept_by_proposal || inside(age, recent)) {
      retain(i, day, week);
    } else if (inside(age, daily) && !days.contains(day)) {
      retain(i, day, week);
    } else if (inside(age, weekly) && !weeks.contains(week)) {
      retain(i, day, week);
    } else {
      doomed.push_back(v.version_id);
    }
  }

  // The cap counts every unnamed survivor, the newest included, and takes the
  // oldest unnamed ones first; the newest is never taken.
  const auto is_protected = [&](size_t i) { return protected_ids.contains(versions[i].version_id); };
  std::uint64_t unnamed = static_cast<std::uint64_t>(std::count_if(retained.begin(), retained.end(),
                                                                   [&](size_t i) { return !is_protected(i); }));
  for (size_t k = retained.size(); k > 1 && unnamed > settings.max_versions_per_file; --k) {
    const size_t i = retained[k - 1];
    if (is_protected(i)) continue;
    doomed.push_back(versions[i].version_id);
    --unnamed;
  }
  return doomed;
}

std::unordered_set<std::string> named_version_ids(const fs::path& root) {
  std::unordered_set<std::string> ids;
  for (const auto& named : load_named_versions(root).named_versions) ids.insert(named.version_id);
  return ids;
}

Result<VersionPruneResult> prune_file_versions(const fs::path& root, const std::string& file_path,
                                               const VersionPruningSettings& settings, const VersionClock& clock) {
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  return prune_file_versions_locked(root, file_path, settings, named_version_ids(root), clock.now());
}

Result<VersionPruneResult> prune_file_versions_locked(const fs::path& root, const std::string& file_path,
                                                      const VersionPruningSettings& settings,
                                                      const std::unordered_set<std::string>& protected_ids,
                                                      DateTime now) {
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  return prune_index(root, file_path, *index, settings, protected_ids, now);
}

Result<VersionPruneResult> prune_all_versions(const fs::path& root, const VersionPruningSettings& settings,
                                              const VersionClock& clock) {
  // Every folder present counts for the blobs it names, also one whose name
  // does not decode to a path (it is not thinned); each index is read once.
  // The pass steps aside between two indexes for another thread of this
  // process that waits for the store (an accept must not wait for a pass over
  // thousands of files). Versions recorded meanwhile would escape the census
  // of the blobs in use, so before the sweep every index written since it was
  // read is read again; from there to the sweep the lock is held.
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  auto dirs = list_version_dirs(root);
  if (!dirs) return dirs.failure();
  auto project = open_project_for_store(root);
  if (!project) return project.failure();
  auto protected_ids = named_version_ids(root);
  VersionPruneResult total;
  std::unordered_set<std::string> referenced;
  std::unordered_map<std::string, IndexRead> read;
  bool yielded = false;
  // A small store's pass runs before an accept answers: its indexes are
  // read a batch at a time on several threads, and the pass steps aside and
  // checks for closing between two batches. A large store's pass runs in the
  // background, one index at a time, leaving the cores to what the user waits for.
  const bool small = dirs->size() <= kSmallVersionStoreFolders;
  const size_t batch = small ? 64 : 1;
  std::vector<Result<FileVersionIndex>> indexes;
  std::vector<IndexRead> reads;
  for (size_t first = 0; first < dirs->size(); first += batch) {
    // A closing program does not wait for the rest; nothing is swept then.
    if (background().stop_requested()) return fail("Pruning stopped: the program is closing");
    if (lock_wanted_elsewhere(*lock)) {
      if (auto again = yield_file_lock(*lock); !again) return again.failure();
      yielded = true;
      protected_ids = named_version_ids(root);
    }
    const size_t count = std::min(batch, dirs->size() - first);
    indexes.assign(count, FileVersionIndex{});
    reads.assign(count, IndexRead{});
    parallel_for(count, small ? worker_threads(8) : 1, 8, [&](size_t i) {
      const std::string& dir = (*dirs)[first + i];
      const std::int64_t read_at = realtime_ns();
      reads[i] = IndexRead{index_identity(*project, dir), read_at};
      indexes[i] = load_index_in(*project, dir);
    });
    for (size_t i = 0; i < count; ++i) {
      const std::string& dir = (*dirs)[first + i];
      auto& index = indexes[i];
      if (!index) return index.failure();
      if (const auto file = file_of_version_folder(dir, index->file_path)) {
        auto one = prune_index(root, *file, *index, settings, protected_ids, clock.now());
        if (!one) return one.failure();
        add_counts(total, *one);
      }
      add_hashes(*index, referenced);
      read.emplace(dir, reads[i]);
    }
  }
  if (yielded) {
    if (auto added = add_hashes_written_since(*project, read, referenced); !added) return added.failure();
  }
  auto swept = remove_blobs_except(root, std::move(referenced));
  if (!swept) return swept.failure();
  total.content_files_deleted = swept->first;
  total.bytes_freed = swept->second;
  return total;
}

Result<std::unordered_set<std::string>> collect_referenced_hashes(const fs::path& root) {
  // Every folder present counts, also one whose name does not decode to a
  // path: its blobs are still in use.
  auto dirs = list_version_dirs(root);
  if (!dirs) return dirs.failure();
  std::unordered_set<std::string> hashes;
  if (dirs->empty()) return hashes;
  auto project = open_project_for_store(root);
  if (!project) return project.failure();
  for (const auto& dir : *dirs) {
    auto index = load_index_in(*project, dir);
    if (!index) return index.failure();
    add_hashes(*index, hashes);
  }
  return hashes;
}

Result<std::pair<std::uint64_t, std::uint64_t>> remove_orphan_content(const fs::path& root) {
  // No version may be recorded between the census and the deletions: its
  // blob would look like an orphan.
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  auto referenced = collect_referenced_hashes(root);
  if (!referenced) return referenced.failure();
  return remove_blobs_except(root, std::move(*referenced));
}

std::uint64_t storage_limit_bytes(std::uint64_t max_total_size_mb) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (max_total_size_mb > kMax / kBytesPerMb) return kMax;
  return max_total_size_mb * kBytesPerMb;
}

Result<VersionPruneResult> enforce_version_storage_limit(const fs::path& root, const VersionPruningSettings& settings,
                                                         const VersionClock& clock) {
  auto size = content_store_size(root);
  if (!size) return size.failure();
  const std::uint64_t limit = storage_limit_bytes(settings.max_total_size_mb);
  if (*size <= limit) return VersionPruneResult{};
  VersionPruningSettings harsh = settings;
  harsh.enabled = true;
  harsh.recent_hours /= 2;
  harsh.daily_retention_days /= 2;
  harsh.weekly_retention_weeks /= 2;
  harsh.max_versions_per_file /= 2;
  auto result = prune_all_versions(root, harsh, clock);
  if (!result) return result.failure();
  auto after = content_store_size(root);
  if (!after) return after.failure();
  if (*after > limit) {
    result->warning = fmt::format("Storage still exceeds limit after pruning: {} MB > {} MB", *after / kBytesPerMb,
                                  settings.max_total_size_mb);
  }
  return result;
}

void auto_prune_versions(const fs::path& root, const VersionPruningSettings& settings, const VersionClock& clock) {
  if (!settings.enabled) return;
  (void)prune_all_versions(root, settings, clock);
  (void)enforce_version_storage_limit(root, settings, clock);
}

Result<VersionStats> compute_version_stats(const fs::path& root) {
  auto files = list_versioned_files(root);
  if (!files) return files.failure();
  VersionStats stats;
  stats.files_with_history = files->size();
  for (const auto& file : *files) {
    auto index = load_version_index(root, file);
    if (!index) return index.failure();
    stats.total_versions += index->versions.size();
  }
  auto hashes = list_content_hashes(root);
  if (!hashes) return hashes.failure();
  stats.unique_content_files = hashes->size();
  auto size = content_store_size(root);
  if (!size) return size.failure();
  stats.total_size_bytes = *size;
  stats.named_versions_count = load_named_versions(root).named_versions.size();
  return stats;
}

}  // namespace velna
