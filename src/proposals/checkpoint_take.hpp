#pragma once
// Taking a checkpoint: the full text of every Markdown file of the project
// (CR LF folded to LF) in a new checkpoint file, its summary at the front of
// the index, and it becomes the baseline.
#include <optional>
#include <string>

#include "records/checkpoint_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

Result<Checkpoint> take_checkpoint(AppState& state, CheckpointTrigger trigger,
                                   const std::optional<std::string>& description);

}  // namespace velna
