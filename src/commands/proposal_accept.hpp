#pragma once
// Accepting a proposal as one transaction that holds across a crash. The
// accept takes the proposals file's lock first and keeps it until the
// accepted status is saved. Every path is checked before anything is
// touched; what each touched path holds is kept (old bytes in the content
// store, checked against their hash) and named in an intent record flushed
// to disk before the first project file changes; the operations are
// applied; the versions and the activity events are recorded and flushed;
// then Velna's own record of the decision (decision_records.hpp, which the
// intent record goes into) is written, and saving the accepted status
// commits the accept, and the record gets
// its commit mark before the proposals lock is let go. A failure up to there, or a crash (see
// interrupted_changes.hpp), puts every path back and takes those versions and
// events out again, leaving the proposal pending. After the commit the read
// records, the text cache and the history of moved files follow, and the
// histories the accept changed are thinned (the storage limit is checked off
// the command thread, and the whole project thinned only when it is
// exceeded); their failures are only warnings.
//
// Against other writers: an accept of the same proposal that another
// process is finishing (the recovery at its opening of the project) or left
// behind is finished or waited for first, never planned over. Every
// document the accept touches is locked (state/document_locks.hpp) from the
// read of its original to the commit or the rollback, so a save of Velna's
// waits and then finds the note changed; and each placement checks, in one
// step with the replacement, that the path still holds what was read, so a
// writer that takes no lock is never overwritten: the accept is rolled back
// instead, naming the note.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/project_dir.hpp"
#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "state/change_journal.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr const char* kStagingDirName = ".velna_staging";

// Errors before anything changed: "Proposal not found", "Proposal is not
// pending", "No root path set", the proposals lock's time-out ("Timed out
// waiting for lock on {} (waited 10s)", the connector holding it), the
// preferences' read error, the path messages ("Absolute path not allowed in
// proposal: {}", "Path escapes project root: {}", "Invalid path characters in
// proposal: {}", "Cannot modify Velna system files via proposals", and the
// move-destination forms), "Proposal has too many changes to accept at once
// ({}, at most {})", "Refusing to replace {}: its content cannot be kept as a
// version", staging failures, a document lock's time-out, "Timed out waiting
// for an interrupted accept of proposal {} to be finished (waited 10s)" and
// "An interrupted accept of proposal {} could not be finished yet; nothing
// was changed". A note another writer changed during the accept:
// "Proposal failed: {note} changed while the proposal was being accepted.
// All changes have been rolled back." (the note keeps that writer's text). After a failed operation, a failed recording
// of the versions or of the decision ("Failed to record the decision: {}"), or a failed save of the status: "Proposal failed: {}. All
// changes have been rolled back." or, when some paths could not be put back,
// "Proposal failed: {}. These files could not be put back: {}". A failed
// recording of the activity after the commit is a warning on standard error.
// Runs on the UI thread; takes AppState locks one at a time, never during
// file work; the proposals file's lock, then the documents' locks, then the
// stores' locks.
//
// With `chosen`, only the changes at those positions of the proposal's
// `changes` are applied, as one transaction like the whole accept; each is
// then saved with the resolution "accepted", and the proposal's status
// changes only once no change is left undecided (change_resolutions.hpp).
// Without it, every change still undecided is applied. The chosen positions
// are checked before anything changes: "No changes chosen", "Change index {}
// is out of range (the proposal has {} changes)", "Change index {} is given
// twice", "Change {} ({}) is already {}".
//
// With `reviewed` (accept_review.hpp), the chosen changes are accepted as the
// review showed them: each file checked against the text the review showed,
// and the person's text written where one is given.
struct ReviewedChoice;
Status accept_proposal(AppState& state, const std::string& id,
                       const std::optional<std::vector<std::uint64_t>>& chosen = std::nullopt,
                       const std::vector<ReviewedChoice>* reviewed = nullptr);

// A proposal Velna made (a revert) that enters the proposals file only with
// its accept: saved already accepted in the one write that commits the
// accept, so no crash leaves it pending (the recovery undoes an accept of a
// proposal so marked that is not in the file; decision_records.hpp).
// `check` runs on the file's proposals under its lock, before anything is
// applied and again at the commit; its error ends the accept. The errors of
// accept_proposal, and "the proposal is in the proposals file already".
struct EnteringProposal {
  Proposal proposal;
  std::function<Status(const ProposalsState&)> check;
};
Status accept_entering_proposal(AppState& state, const EnteringProposal& entering);

// The proposal-path rules of the accept, for a `file_path` (is_destination
// false) or a move's `new_path`; the message of the first rule that fails.
Status check_proposal_path(const std::string& root, const std::string& path, bool is_destination);

}  // namespace velna
