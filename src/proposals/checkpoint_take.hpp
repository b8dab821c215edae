#pragma once
// Taking a checkpoint: the full text of every Markdown file of the project
// (CR LF folded to LF) in a new checkpoint file, its summary at the front of
// the index, and it becomes the baseline; then old checkpoints are pruned
// when checkpoint pruning is on in the stored preferences, read afresh (a
// pruning failure, or preferences that cannot be read, is only a warning
// line, and then nothing is pruned).
#include <optional>
#include <string>

#include "records/checkpoint_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// The command body: "manual" or "pre_accept", else "Invalid trigger type: {}".
Result<Checkpoint> create_checkpoint(AppState& state, const std::string& trigger,
                                     const std::optional<std::string>& description);

// The id is new in the project: the file is created exclusively (written
// whole to a temp file first) and a fresh id is drawn when one is taken.
// Errors: "No root path configured", "No root path set", "Failed to write
// checkpoint: {}", the index's read and write errors.
Result<Checkpoint> take_checkpoint(AppState& state, CheckpointTrigger trigger,
                                   const std::optional<std::string>& description);

}  // namespace velna
