#pragma once
// Accepting a proposal: every path checked before anything is touched, new
// contents staged inside the project, the operations applied in order, and
// on the first failure every touched file and every folder the accept made
// put back as it was, with the proposal still pending. Once every operation
// is applied the accept succeeds: versions, read records, the text cache, the
// accepted status (saved under the proposals file's lock, retried once when
// the lock is busy), the activity event and pruning follow, and a failure of
// any of them is only a warning line.
#include <string>

#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr const char* kStagingDirName = ".velna_staging";

// Errors before anything changed: "Proposal not found", "Proposal is not
// pending", "No root path set", the preferences' read error, the path
// messages ("Absolute path not allowed in proposal: {}", "Path escapes
// project root: {}", "Invalid path characters in proposal: {}", "Cannot
// modify Velna system files via proposals", and the move-destination forms),
// "Refusing to replace {}: its content cannot be kept as a version", staging
// failures. After a failed operation: "Proposal failed: {}. All changes have
// been rolled back." or, when some paths could not be put back, "Proposal
// failed: {}. These files could not be put back: {}".
// Runs on the UI thread; takes AppState locks one at a time, never during
// file work.
Status accept_proposal(AppState& state, const std::string& id);

// The proposal-path rules of the accept, for a `file_path` (is_destination
// false) or a move's `new_path`; the message of the first rule that fails.
Status check_proposal_path(const std::string& root, const std::string& path, bool is_destination);

}  // namespace velna
