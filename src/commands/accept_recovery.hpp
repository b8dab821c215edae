#pragma once
// Finishing an accept whose process died: its record claimed by the caller
// (interrupted_changes.hpp), the accept is finished when it was committed and
// undone otherwise. Runs on the recovering thread; takes the root and the
// proposals AppState locks one at a time, and the stores' locks, never two
// at once.
#include <optional>
#include <string>

#include "platform/project_dir.hpp"
#include "state/app_state.hpp"
#include "state/change_journal.hpp"

namespace velna {

// Finishes the accept of an intent record whose process died. Committed
// (the record bears the commit mark, or the proposal's status was saved as
// accepted; for an accept of some changes, each change the record names was
// saved as accepted): the steps that follow the commit are done. Possibly committed
// (no mark, and the proposal is no longer in the file, or the file no longer
// parses, while every version the accept names was recorded): the changes
// are kept and finished the same way, with a warning that says so; an
// accept is never undone on a guess. Otherwise every path is put back, the
// versions and events the accept recorded (and only those) are taken out,
// and the proposal stays pending (an accept of some changes: only its own
// changes are put back, and they stay undecided). Removes the staging folder (when it is
// surely the accept's own), the locks the accept noted and the record. A record that names what its accept
// never made is set aside instead (set_aside_journal_entry), nothing undone
// from it. Answers the warning that says what was done (none when nothing
// had changed yet).
std::optional<std::string> finish_interrupted_accept(AppState& state, const ProjectDir& dir,
                                                     AbandonedChange& change);

}  // namespace velna
