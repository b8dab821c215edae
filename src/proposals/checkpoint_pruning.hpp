#pragma once
// Checkpoint pruning (the oldest unprotected checkpoints while the folder is
// over its size limit, and every unprotected one older than the age limit;
// the newest `min_checkpoints` and the baseline are protected) and the
// statistics of the checkpoints folder.
#include <cstdint>

#include "records/checkpoint_records.hpp"
#include "records/proposal_records.hpp"
#include "records/settings_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// Zeros when pruning is off (nothing read). A failed deletion ends the run
// with "Failed to delete checkpoint {}: {}", after the summaries of the
// checkpoints already deleted have left the index, so the index never names
// a file that pruning removed. Warning: "Checkpoint storage ({:.1} MB)
// exceeds limit ({} MB) but minimum checkpoint count ({}) prevents further
// pruning".
Result<PruneResult> prune_checkpoints(AppState& state, const CheckpointPruningSettings& settings);

// The stored limits with pruning switched on for this run only.
Result<PruneResult> prune_checkpoints_manual(AppState& state);

// The sizes of the ".json" entries directly in the checkpoints folder (0 when
// it does not exist); "No root path configured" without a project.
Result<std::uint64_t> checkpoints_storage_size(AppState& state);

Result<CheckpointStats> get_checkpoint_stats(AppState& state);

}  // namespace velna
