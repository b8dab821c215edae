#pragma once
// A pause at a named step of a command, for tests that need another process
// to act at that very moment (a save landing inside an accept). Off unless
// the environment variable VELNA_TEST_PAUSE is "STEP:FOLDER": at STEP the
// process writes "STEP\n" into the FIFO FOLDER/reached, then waits until a
// line can be read from the FIFO FOLDER/go (or it is closed). Nothing else
// changes; without the variable it costs one look-up of the environment.
#include <string_view>

namespace velna {

// Steps: "accept-before-apply" (an accept has read and locked every path,
// staged its new texts and recorded its intent; nothing is placed yet),
// "accept-before-commit" (every text is placed and every version recorded;
// the accepted status is not saved yet), "recovery-before-undo" (a recovery
// holds the record of an accept cut short, found it not committed, and has
// not undone it yet).
void pause_for_test(std::string_view step);

}  // namespace velna
