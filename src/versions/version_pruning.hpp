#pragma once
// Thinning version histories by age windows (every version of the recent
// hours, one per UTC day, one per ISO week), a per-file cap, removal of blobs
// no version names, a storage limit, and the history statistics. Named
// versions are never thinned. No lock; runs on the command thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "records/settings_records.hpp"
#include "records/version_records.hpp"
#include "support/result.hpp"
#include "versions/version_clock.hpp"

namespace velna {

// A store of up to this many version folders, whose indexes hold up to this
// many bytes together (about 1,200 versions), is pruned whole before an
// accept answers; a larger one in the background. Both bound the pass: it
// reads every index and looks at every blob.
inline constexpr size_t kSmallVersionStoreFolders = 256;
inline constexpr std::uint64_t kSmallVersionStoreIndexBytes = 512u << 10;

// The ids the thinning of one index removes, in the order decided: windows
// first (newest first), then the cap (oldest first). Pure.
std::vector<std::string> versions_to_thin(const std::vector<FileVersion>& versions,
                                          const VersionPruningSettings& settings,
                                          const std::unordered_set<std::string>& protected_ids, DateTime now);

// Every version id that a named version of the project points to.
std::unordered_set<std::string> named_version_ids(const std::filesystem::path& root);

// Thins one file's index and saves it when a version was removed (an index
// that keeps every version is left as it is).
Result<VersionPruneResult> prune_file_versions(const std::filesystem::path& root, const std::string& file_path,
                                               const VersionPruningSettings& settings,
                                               const VersionClock& clock = {});

// The same with the protected ids and the time given; the caller holds the
// versions store's lock.
Result<VersionPruneResult> prune_file_versions_locked(const std::filesystem::path& root, const std::string& file_path,
                                                      const VersionPruningSettings& settings,
                                                      const std::unordered_set<std::string>& protected_ids,
                                                      DateTime now);

// Thins every versioned file, then removes orphan blobs; each index is read
// once and written only when it changed. Takes the versions store's lock,
// and between two indexes lets another thread of this process that waits for
// it go first (yield_file_lock); the indexes written meanwhile are read again
// before the sweep, under the lock. Once the program is closing
// (background().stop_requested()) it ends between two indexes, sweeping
// nothing: "Pruning stopped: the program is closing".
Result<VersionPruneResult> prune_all_versions(const std::filesystem::path& root,
                                              const VersionPruningSettings& settings,
                                              const VersionClock& clock = {});

// Every hash a version of any file names. Fails, naming the file, when any
// index cannot be read: a sweep must never take a blob some unread index uses.
Result<std::unordered_set<std::string>> collect_referenced_hashes(const std::filesystem::path& root);

// Deletes the blobs no version names and no change in progress needs:
// (blobs deleted, bytes found unreferenced).
Result<std::pair<std::uint64_t, std::uint64_t>> remove_orphan_content(const std::filesystem::path& root);

// max_total_size_mb in bytes, saturating instead of wrapping.
std::uint64_t storage_limit_bytes(std::uint64_t max_total_size_mb);

// When the content store is larger than the limit, one harsher pass (windows
// and cap halved); warns "Storage still exceeds limit after pruning: {} MB > {} MB".
Result<VersionPruneResult> enforce_version_storage_limit(const std::filesystem::path& root,
                                                         const VersionPruningSettings& settings,
                                                         const VersionClock& clock = {});

// Nothing unless enabled; thins every file, then applies the storage limit.
// Never fails; every outcome is dropped.
void auto_prune_versions(const std::filesystem::path& root, const VersionPruningSettings& settings,
                         const VersionClock& clock = {});

Result<VersionStats> compute_version_stats(const std::filesystem::path& root);

}  // namespace velna
