#pragma once
// The proposals file ".velna_proposals.json" in the project root, shared with
// the assistant's connector, and the in-memory copy in AppState. The file is
// the authority: operations reload before they read or change the set.
#include <filesystem>
#include <optional>
#include <string>

#include "records/proposal_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr const char* kProposalsFileName = ".velna_proposals.json";

std::optional<std::filesystem::path> proposals_file_path(AppState& state);
// Replaces the in-memory set with the file's content; a missing, unreadable or
// corrupt file leaves an empty set (a corrupt one is backed up first).
Status reload_proposals(AppState& state);
// The patient, lock-aware save.
Status save_proposals(AppState& state);
// The plain save for a caller that holds the file's lock directory.
Status save_proposals_locked(AppState& state);
// Rewrites the paths of pending proposals after a rename; the count rewritten.
size_t rename_paths_in_proposals(std::map<std::string, Proposal>& proposals, const std::string& old_path,
                                 const std::string& new_path, bool is_folder);

}  // namespace velna
