#pragma once
// Pruning finished proposals from the shared proposals file: terminal ones
// (any status but pending) older than the age limit, or all of them when the
// file is over the size limit. Pending proposals are never removed.
#include <cstdint>

#include "records/proposal_records.hpp"
#include "records/settings_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// Zeros and no warning when pruning is off (nothing is read). Otherwise one
// pass under the proposals file's lock; the save error is the answer. The
// warning: "Proposal storage ({:.1} MB) exceeds limit ({} MB) but all
// remaining proposals are pending and protected".
Result<PruneResult> prune_proposals(AppState& state, const ProposalPruningSettings& settings);

// The command body: the stored limits, pruning switched on for this pass
// only; the preferences' read error is the answer.
Result<PruneResult> prune_proposals_manual(AppState& state);

// The file's size; 0 without a project or without the file; "Failed to get
// proposals file size: {}". Takes the root lock.
Result<std::uint64_t> proposals_file_size(AppState& state);

}  // namespace velna
