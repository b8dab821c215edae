#pragma once
// Velna's own record of what it decided about a proposal, kept in the data
// folder (.velna.nosync/decisions/<sha256 of the id>.json, one file per
// proposal), because the proposals file is shared: the connector, or whoever
// shared the folder, writes it too, so a status or a resolution read there
// is only a claim. A decision counts when this record confirms it: an accept
// or a reject of the very changes (each named by its position and a hash of
// what it does), and for an accept the intent record it committed, which a
// revert is built from. It also names the proposals Velna made itself (a
// revert, a restore), the only ones whose source may say the user.
//
// Writers hold the proposals file's lock directory (accept, reject, the
// revert that makes its proposal), so two never write one record at once;
// the recovery at open writes only records of an accept it is undoing,
// which no other writer of that proposal touches meanwhile. Every write is
// replaced whole and flushed before it returns. No AppState lock is taken.
// What is read back is outside input: bounded, checked, and a record that
// does not read is taken as no record.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/project_dir.hpp"
#include "records/proposal_records.hpp"
#include "state/change_journal.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kDecisionsDirPath = ".velna.nosync/decisions";

// One change of a decision: its position in the proposal and the hash of
// what it does (change_fingerprint).
struct DecidedChange {
  std::size_t index = 0;
  std::string fingerprint;
};

struct Decision {
  std::string resolution;  // "accepted" or "rejected"
  // The proposal's status was decided whole (every change at once); else
  // each change carries its own resolution.
  bool whole = false;
  std::vector<DecidedChange> changes;
  std::optional<IntentRecord> accept;  // an accept: what it committed
};

struct DecisionRecord {
  std::string proposal;
  // Velna made this proposal (a revert names what it reverts, "" otherwise);
  // none for a proposal that arrived through the file.
  std::optional<std::string> made;
  // Made to enter the proposals file only with its accept (a revert): a
  // crash before that commit leaves nothing in the file to undo by.
  bool enters_with_accept = false;
  std::vector<Decision> decisions;
};

// The hash of what a change does: its paths, operation and new text.
std::string change_fingerprint(const FileChange& change);

// The decided changes at `positions` of `proposal`.
std::vector<DecidedChange> decided_changes(const Proposal& proposal, const std::vector<std::size_t>& positions);

// The record of proposal `id`; none when there is none, or when what is
// there does not read as one of this proposal (a warning on standard error).
std::optional<DecisionRecord> load_decision_record(const ProjectDir& dir, const std::string& id);

// Adds a decision to proposal `id`'s record, durable on return.
// "Failed to record the decision: {}".
Status record_decision(const ProjectDir& dir, const std::string& id, Decision decision);

// Notes that Velna made proposal `id` (reverting `reverts`, or "" when it
// reverts nothing), durable on return. "Failed to record the decision: {}".
Status record_made_proposal(const ProjectDir& dir, const std::string& id, const std::string& reverts,
                            bool enters_with_accept);

// Takes out the accept decision that the intent record `accept` committed
// (same proposal, owner and start), for an accept that is being undone.
Status forget_accept_decision(const ProjectDir& dir, const IntentRecord& accept);

// The proposals file as Velna decided it: every status, resolution, "reverts"
// member and user source that the records do not confirm is dropped (a
// status or resolution that the adoption record of an earlier version's
// decisions names exactly also counts, decision_adoption.hpp) (status
// back to pending, the resolution removed, the source the assistant's).
// Answers a warning for each claim dropped.
std::vector<std::string> confirm_decisions(const ProjectDir& dir, ProposalsState& set);

// Removes the record of a proposal pruned from the file (and so never
// reverted); errors are ignored: a record left is only read again.
void remove_decision_record(const ProjectDir& dir, const std::string& id);

// The content hashes the committed accepts of every record name: the old
// bytes a revert puts back, spared by the sweep of the content store.
std::unordered_set<std::string> decided_hashes(const ProjectDir& dir);

// The accept decisions of proposal `id` that committed, oldest first.
std::vector<IntentRecord> committed_accepts(const ProjectDir& dir, const std::string& id);

}  // namespace velna
