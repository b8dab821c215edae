#pragma once
// Named points inside a command where a test can hold the command still, so
// that a second writer lands inside its window every time rather than by
// luck. Off unless the process was started with VELNA_PAUSE_AT naming the
// point and VELNA_PAUSE_DIR naming a folder that holds two FIFOs the test
// made, "reached" and "go". At the point the command writes the point's name
// and a newline into "reached", then reads one byte from "go" and goes on.
// A test that has gone away (its ends of the FIFOs closed) lets the command
// go on at once. Nothing else reads these variables; with them unset a point
// costs one look at a value read once.
//
// Points: "save-checked" (a save by its base: checked, not yet written),
// "save-replaced" (a save by its base: its text in place, the file it
// replaced held open and not looked at again yet),
// "restore-kept" (a file restore: the current text kept, nothing written),
// "import-staged" (an import: the copies flushed, no name taken),
// "document-lock-busy" (a writer found a document's lock held by another),
// "store-lock-busy" (a patient taker found a stored file's lock, such as the
// proposals file's, held by another),
// "accept-before-apply" (an accept has read and locked every path, staged
// its new texts and recorded its intent; nothing is placed yet),
// "accept-before-commit" (every text placed and every version recorded; the
// accepted status not saved yet), "accept-after-commit" (the accepted status
// or resolutions saved; the record not marked committed yet, the last steps
// not done), "recovery-before-undo" (a recovery holds
// the record of an accept cut short, found it not committed, and has not
// undone it yet).
// Any thread may call it.
#include <string_view>

namespace velna {

void pause_point(std::string_view name);

}  // namespace velna
