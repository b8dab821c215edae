#pragma once
// Undoing an accepted proposal in one step: a new proposal of the reverse
// changes, built from the texts the accept kept in the files' histories,
// accepted as one transaction like any other (so it rolls back on failure
// and can itself be reverted).
#include <string>

#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// The source identifier of a revert proposal (source type "user"), and the
// member it bears naming the proposal it reverts; readers of the proposals
// file that do not know the member ignore it.
inline constexpr const char* kRevertSourceIdentifier = "revert";
inline constexpr const char* kRevertsMember = "reverts";

inline constexpr const char* kRevertNotAccepted = "Only an accepted proposal can be reverted";
inline constexpr const char* kRevertNothingKept =
    "This proposal cannot be reverted: the texts it replaced were not kept in the history";
inline constexpr const char* kRevertAlready = "This proposal was reverted already";
inline constexpr const char* kRevertWaiting = "A revert of this proposal is waiting in the proposals panel";

// The reverse proposal of accepted proposal `id`, in reverse order of its
// changes: an edit writes back the text before it (the first text the accept
// replaced, when it edited a file twice), a create is deleted (or its
// replaced text written back), a delete is created again from the kept text,
// a move is moved back (and a file it replaced written back). Each change's
// old_content is the text the accept wrote. Texts come back as the
// history keeps them (line ends folded to LF). Built only from the versions
// the accept recorded for that proposal: "Proposal not found",
// kRevertNotAccepted, kRevertAlready (an accepted revert of it exists),
// kRevertWaiting (one that failed to apply is pending), kRevertNothingKept (a change whose replaced text the history lacks), the
// history's read errors. Saved as pending under the proposals lock, then
// accepted with accept_proposal; a failed accept leaves it pending (to
// review or reject) and answers "The revert could not be applied: {}".
// Answers the accepted revert proposal. Runs on the UI thread.
Result<Proposal> revert_proposal(AppState& state, const std::string& id);

}  // namespace velna
