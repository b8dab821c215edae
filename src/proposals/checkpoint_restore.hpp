#pragma once
// Comparing checkpoints and going back: what one checkpoint changed against
// the next older one, which Markdown files differ from the baseline, and a
// restore proposal that writes a checkpoint's texts back when accepted.
#include <optional>
#include <string>
#include <vector>

#include "records/checkpoint_records.hpp"
#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// Entries sorted by path. "Checkpoint not found" and the store's errors.
Result<std::vector<CheckpointDiffEntry>> get_checkpoint_diff(AppState& state, const std::string& checkpoint_id);

// Null without a baseline (or when its file is gone).
Result<std::optional<UncheckpointedChanges>> get_uncheckpointed_changes(AppState& state);

// A pending proposal (source user "restore") with one edit per checkpoint
// file whose text differs from the disk; files that exist but cannot be read
// are left out, so the restore never writes over what it could not compare.
// Saved under the proposals file's lock. "Checkpoint not found", "No root
// path set", "No changes needed - already at this checkpoint state", the
// lock and save errors.
Result<Proposal> restore_to_checkpoint(AppState& state, const std::string& checkpoint_id);

}  // namespace velna
