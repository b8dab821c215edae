#pragma once
// Undoing an accepted proposal in one step: a new proposal of the reverse
// changes, built only from what Velna itself recorded when it accepted that
// proposal (decision_records.hpp: each accept's intent record, with the old
// bytes it kept in the content store under their hashes), never from what
// the proposals file claims. It enters the proposals file only with its
// accept, as one transaction like any other (so it rolls back on failure or
// a crash and can itself be reverted).
#include <string>
#include <vector>

#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// The source identifier of a revert proposal (source type "user"), and the
// member it bears naming the proposal it reverts; readers of the proposals
// file that do not know the member ignore it.
inline constexpr const char* kRevertSourceIdentifier = "revert";
inline constexpr const char* kRevertsMember = "reverts";
// The reply's member naming what the revert leaves out.
inline constexpr const char* kLeftOutMember = "left_out";

inline constexpr const char* kRevertNotAccepted = "Only an accepted proposal can be reverted";
inline constexpr const char* kRevertNothingKept =
    "This proposal cannot be reverted: the texts it replaced were not kept in the history";
inline constexpr const char* kRevertEarlierAccept =
    "This proposal cannot be reverted: it was accepted by an earlier version of Velna, which kept no record to undo "
    "it by";
inline constexpr const char* kEarlierAcceptReason =
    "it was accepted by an earlier version of Velna, which kept no record to undo it by";
inline constexpr const char* kRevertAlready = "This proposal was reverted already";
inline constexpr const char* kRevertWaiting = "A revert of this proposal is waiting in the proposals panel";
inline constexpr const char* kRevertNothing = "Nothing to revert: the proposal changed no file";

// A step of the accept that the revert cannot undo, and why.
struct LeftOutChange {
  std::string path;
  std::string reason;
};

struct RevertPlan {
  std::vector<FileChange> changes;  // in the order they are applied
  std::vector<LeftOutChange> left_out;
};

// The reverse of accepted proposal `id`, from the accepts Velna recorded for
// it, newest first, each one's steps in reverse: a write is undone by writing
// back the exact bytes that were there (or deleting what it made), a delete
// by creating the file again from its kept bytes, a move by moving back (and
// writing back a file it replaced). A step whose old bytes are not kept, are
// not text, or were a folder or a link is left out and named, and so is a
// change an earlier version accepted (no record of Velna's names its
// accept). When only such changes are there: kRevertEarlierAccept followed
// by " (left out: {paths})". Each reverse
// edit's old_content is the text on disk now. "No root path set", "Proposal
// not found", kRevertNotAccepted, kRevertNothing, kRevertNothingKept (every
// step left out). Changes nothing. Runs on the calling thread.
Result<RevertPlan> plan_revert(AppState& state, const std::string& id);

// What plan_revert would do, as the page lists it before the revert runs:
// {"write": [path], "move": [{"from", "to"}], "delete": [path],
//  "left_out": [{"path", "reason"}]}, compact JSON text.
Result<std::string> preview_revert_text(AppState& state, const std::string& id);

// Builds the plan, notes (durably) that Velna made the revert proposal, and
// accepts it with accept_entering_proposal: it enters the proposals file
// already accepted, in the save that commits the accept, so no crash or
// failure leaves it pending. Refused under the proposals lock with the
// accept: kRevertAlready (an accepted revert of it exists), kRevertWaiting
// (a pending one made by an earlier version). A failed accept answers "The
// revert could not be applied: {}" and leaves nothing behind. Answers the
// accepted revert proposal, with kLeftOutMember listing what was left out
// (only in the reply). Runs on the UI thread.
Result<Proposal> revert_proposal(AppState& state, const std::string& id);

}  // namespace velna
