#pragma once
// The process's limit of open files. Debian's login sessions start a program
// at a soft limit of 1,024 with a far higher hard limit; a long-running
// desktop program raises its soft limit to the hard one at start. Nothing
// may depend on that: the code that holds many descriptors at once (flush
// groups, walkers) bounds itself by the limit it finds.
#include <cstddef>

namespace velna {

// Raises the soft limit to the hard limit; a failure leaves the limit as it
// was and is not reported (the program works within either). Call once, at
// the start of the process, before any thread is started.
void raise_open_file_limit();

// The soft limit now in force (a very large number when unlimited or unknown).
// Safe from any thread.
std::size_t open_file_soft_limit();

}  // namespace velna
