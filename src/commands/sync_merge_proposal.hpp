#pragma once
// A sync client's conflict copy turned into a review: a proposal whose
// source is the sync (type "collaborator", identifier "sync"), made of the
// note's edit to the merged text (conflict_merge.hpp, against the last
// common text of Velna's history when there is one) and the copy's delete,
// which the ordinary accept moves to the Trash. Nothing is merged until the
// person accepts it through the ordinary accept; a reject keeps both files.
// The copy's text is kept in the note's history when the proposal is made,
// so it is there whatever the person decides.
#include <string>
#include <vector>

#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"
#include "sync/conflict_scan.hpp"

namespace velna {

inline constexpr const char* kSyncSourceIdentifier = "sync";
// The member (readers that do not know it ignore it) describing the
// conflict: note, copy, client, device, time, base ("history" or "none"),
// clashes (each block both machines changed: the note's and the copy's lines).
inline constexpr const char* kSyncConflictMember = "sync_conflict";

inline constexpr const char* kNotAConflictCopy = "This file is not a conflict copy of a note in the project: {}";
inline constexpr const char* kConflictNotText = "Only text notes can be merged: {}";

// The pending merge proposal of the conflict whose copy is `copy` (a
// project-relative path): the one made before while both texts are still
// what it was made of, or a new one (an older one is withdrawn). Errors:
// "No root path set", kNotAConflictCopy, kConflictNotText, the reads', the
// merge's, and the proposals file's errors. Runs on the UI thread.
Result<Proposal> open_sync_conflict(AppState& state, const std::string& copy);

// Whether the proposal is a merge of a conflict copy made by Velna.
bool is_sync_merge_proposal(const Proposal& p);

// The conflicts the person has not decided yet: those left out whose merge
// they rejected while the copy still holds the text that merge was made of
// (a copy changed since is listed again). The proposals file's read error.
Result<std::vector<SyncConflict>> undecided_sync_conflicts(AppState& state, std::vector<SyncConflict> found);

}  // namespace velna
