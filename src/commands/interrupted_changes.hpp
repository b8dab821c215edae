#pragma once
// Changes that a process left unfinished when it died (a crash, a power cut,
// the window killed, a logout during an accept or a rename). Every intent
// record whose owner is gone is finished or undone: an accept is undone
// unless its accepted status had been saved, a rename's carry-over and a
// rename's link updates are finished. Opening a project also sweeps what
// such processes leave behind: staging folders and the temp files of writes cut short, only when no
// running change names them and they are old enough that nobody still
// writes them. Beside documents a temp file is known by its marked name
// alone (temp_names.hpp): a user's file that merely looks like a temp file
// is never removed.
#include <string>
#include <vector>

#include "state/app_state.hpp"

namespace velna {

// Finishes or undoes the abandoned changes of the open project; answers the
// warnings that say what was done (each also printed on standard error).
// Takes the root lock and the proposals lock, one at a time.
std::vector<std::string> recover_interrupted_changes(AppState& state);

// For the opening of a project: recover_interrupted_changes, then the sweep
// of stale staging folders and temp files.
std::vector<std::string> recover_project_at_open(AppState& state);

// Whether that sweep also walks every folder of the project for the hidden
// temp files of saves cut short (on unless turned off). A one-shot velna-cli
// run turns it off: it would walk the whole project for every command, and
// the window and script sessions still sweep when they open the project.
void sweep_document_temps_at_open(bool on);

}  // namespace velna
