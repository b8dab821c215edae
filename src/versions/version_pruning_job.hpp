#pragma once
// Pruning after a change that recorded versions (an accepted proposal). On a
// small store (up to 256 version folders and about 1,200 versions) the whole
// pass runs before the reply, so the whole store is pruned when the change
// answers. On a larger one the cost before the reply follows the change: the
// histories it touched are thinned on the calling thread and the whole pass
// (every file thinned, orphan blobs swept, the storage limit) runs right
// after in a background job (see support/background.hpp).
#include <filesystem>
#include <string>
#include <vector>

#include "records/settings_records.hpp"
#include "versions/version_clock.hpp"

namespace velna {

// Nothing unless enabled. On a small store, auto_prune_versions. Otherwise
// thins the indexes of `files` under the versions store's lock, so that what
// the change added keeps to the per-file rules, and asks for auto_prune_versions
// off this thread. Passes asked for while one runs are made once more after
// it, one per project, with the settings asked last; a pass that the closing
// program stops is left to the next change or the prune command. Never fails.
void prune_versions_after_change(const std::filesystem::path& root, const VersionPruningSettings& settings,
                                 const std::vector<std::string>& files, const VersionClock& clock = {});

}  // namespace velna
