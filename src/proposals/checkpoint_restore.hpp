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

// What the page's Compare shows, by name only, sorted by path: against the
// next older checkpoint (the entries of get_checkpoint_diff without their
// texts), or against the Markdown files now on disk (a checkpoint file whose
// text differs, line ends aside, is modified; one with nothing at its place
// is deleted; one that is there but cannot be read as UTF-8 is left out, as
// for the baseline). "Checkpoint not found", "No root path set" (on disk
// only), and the store's errors.
enum class CheckpointComparison { Previous, Disk };
Result<std::vector<CheckpointChange>> get_checkpoint_changes(AppState& state, const std::string& checkpoint_id,
                                                             CheckpointComparison against);

// One file's text as the checkpoint holds it; none when the checkpoint has no
// such file. "Checkpoint not found" and the store's errors.
Result<std::optional<std::string>> get_checkpoint_file_text(AppState& state, const std::string& checkpoint_id,
                                                            const std::string& file_path);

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
