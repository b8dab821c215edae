#pragma once
// The proposals file ".velna_proposals.json" in the project root, shared with
// the assistant's connector, and the in-memory copy in AppState. The file is
// the authority: operations reload before they read or change the set, and
// every change goes through update_proposals, which holds the file's lock
// directory from the reload to the save so that nothing the connector adds
// meanwhile is lost. Decisions are the exception: a status, resolution or
// user source read from the file counts only as far as Velna's own decision
// records confirm it (decision_records.hpp); the rest reads as undecided.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr const char* kProposalsFileName = ".velna_proposals.json";
inline constexpr std::string_view kNoProjectOpen = "No project open";

// Root joined with the file name; none without a project. Takes and releases
// the root lock.
std::optional<std::filesystem::path> proposals_file_path(AppState& state);

// Replaces the in-memory set with the file's content. Never fails: a missing
// or unreadable file gives an empty set (unreadable: a warning); a file with
// malformed proposals gives the ones that read cleanly and is left as it is;
// a file that is not a proposals file at all is backed up and removed.
// Takes the root lock, then the proposals lock (one at a time).
Status reload_proposals(AppState& state);

// The patient, lock-aware save (waits while the connector holds the lock
// directory; busy error after about 10 s). Holds the proposals lock meanwhile.
Status save_proposals(AppState& state);

// The plain atomic save for a caller that holds the file's lock directory.
Status save_proposals_locked(AppState& state);

// What a change of the set answers: save it, leave the file alone, or stop
// with an error (nothing is saved).
enum class ProposalsChange { Save, Unchanged };
using ProposalsEdit = std::function<Result<ProposalsChange>(ProposalsState&)>;

// The one read-modify-write of the proposals file: takes the file's lock
// directory (acquire_file_lock, up to 10 s), reloads the set, runs `edit` on
// it under the proposals lock (edit must take no other AppState lock), saves
// with save_proposals_locked when edit asks for it (or when malformed
// proposals were set aside, whose original is then kept in the ".corrupt."
// copy), and releases the lock directory. Errors: "No project open", the
// lock's time-out or failure text, "Failed to read proposals: {}" when the
// file exists but cannot be read (it is never overwritten then), edit's own
// error, the save's error.
Status update_proposals(AppState& state, const ProposalsEdit& edit);

// update_proposals for a caller that already holds the file's lock directory
// (acquire_file_lock on proposals_file_path): the same reload, edit and save,
// without taking the lock again.
Status update_proposals_locked(AppState& state, const ProposalsEdit& edit);

// A deep copy (the queries and the accept work on copies).
Proposal clone_proposal(const Proposal& proposal);

// Rewrites the paths of pending proposals after a rename; the count rewritten.
// Paths are compared as normalized_proposal_path spells them, so "./a.md"
// follows a move of "a.md"; a path rewritten is left in the plain spelling.
size_t rename_paths_in_proposals(std::map<std::string, Proposal>& proposals, const std::string& old_path,
                                 const std::string& new_path, bool is_folder);

}  // namespace velna
