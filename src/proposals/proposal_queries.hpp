#pragma once
// The interface's view of the proposals: lookups and lists (each reloads the
// file first), the staleness test, statistics, and rejection. All run on the
// UI thread.
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// A copy of the proposal under that key, or none. Never fails.
Result<std::optional<Proposal>> get_proposal(AppState& state, const std::string& id);
// Every proposal (or only the pending ones), by timestamp then id. Never fails.
Result<std::vector<Proposal>> get_all_proposals(AppState& state);
Result<std::vector<Proposal>> get_pending_proposals(AppState& state);

// A change with `old_content` is stale when its file leads out of the
// project, is missing, cannot be read as UTF-8 text, or (CR LF folded)
// differs from old_content; a change already accepted or rejected on its own
// is passed over. "Proposal not found", "No root path set".
Result<ProposalStaleness> check_proposal_stale(AppState& state, const std::string& id);

// Counts, the file's size and the oldest and newest timestamps ("+00:00").
Result<ProposalStats> get_proposal_stats(AppState& state);

// Marks a pending proposal rejected with the reason (none clears it), under
// the proposals file's lock; then prunes when pruning is on (a pruning
// failure is only a warning line). "No project open", the lock errors,
// "Proposal not found", "Proposal is not pending", the save error, the
// preferences' read error (the rejection is already saved then).
// With `chosen`, only the changes at those positions are rejected: each is
// saved with the resolution "rejected" (and the reason, when one is given),
// and the proposal's status changes only once no change is left undecided
// (accepted when any change was accepted), its reason then the one given.
// Without it, every change still undecided is rejected the same way; a
// proposal none of whose changes was decided yet simply becomes rejected.
// The positions are checked first, nothing saved when one is bad: "No
// changes chosen", "Change index {} is out of range (the proposal has {}
// changes)", "Change index {} is given twice", "Change {} ({}) is already {}".
// Velna's own record of the rejection (decision_records.hpp) is written
// before the save; when it cannot be, nothing is saved: "Failed to record
// the decision: {}".
Status reject_proposal(AppState& state, const std::string& id, const std::optional<std::string>& reason,
                       const std::optional<std::vector<std::uint64_t>>& chosen = std::nullopt);

// Replaces every CR LF pair by LF.
std::string fold_crlf(std::string text);

}  // namespace velna
