#pragma once
// Pruning after a change that recorded versions (an accepted proposal), at a
// cost that follows the change: the histories it touched are thinned on the
// calling thread; the storage limit, whose check reads the size of every
// stored blob, is checked by a background job (see support/background.hpp),
// which runs the whole pass only when the store is over the limit.
#include <filesystem>
#include <string>
#include <vector>

#include "records/settings_records.hpp"
#include "versions/version_clock.hpp"

namespace velna {

// Nothing unless enabled. Thins the indexes of `files` under the versions
// store's lock, so that what the change added keeps to the per-file rules;
// then asks for a check of the storage limit off this thread: when the
// content store is larger than the limit, auto_prune_versions runs (every
// file thinned, orphan blobs swept, the harsher pass when still over), so
// that the limit holds soon after as before. Checks asked for while one runs
// are made once more after it, one per project, with the settings asked
// last. Histories the change did not touch, and blobs that only thinned
// versions named, wait for that pass or the prune command. Never fails.
void prune_versions_after_change(const std::filesystem::path& root, const VersionPruningSettings& settings,
                                 const std::vector<std::string>& files, const VersionClock& clock = {});

}  // namespace velna
