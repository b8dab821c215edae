#pragma once
// Start-up timing for measurement. With VELNA_MEASURE_STARTUP set, each
// milestone of a start is one standard-error line
// "velna-startup: {ms} {name}", the time on CLOCK_MONOTONIC in milliseconds,
// so that a script can set it against the moment it started the process
// (bench/startup.sh). Without the variable nothing is written.
#include <string_view>

namespace velna {

bool startup_marks_enabled();

// The clock of the marks: CLOCK_MONOTONIC in milliseconds.
double startup_clock_ms();

// Writes the line for `name` now, or at `at_ms` on that clock (main thread
// or not; one write per line).
void mark_startup(std::string_view name);
void mark_startup(std::string_view name, double at_ms);

}  // namespace velna
