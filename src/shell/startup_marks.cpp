// Start-up milestones on standard error, when asked for.
#include "shell/startup_marks.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>

namespace velna {

bool startup_marks_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VELNA_MEASURE_STARTUP");
    return v && *v;
  }();
  return enabled;
}

double startup_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void mark_startup(std::string_view name) { mark_startup(name, startup_clock_ms()); }

void mark_startup(std::string_view name, double at_ms) {
  if (!startup_marks_enabled()) return;
  const std::string line = fmt::format("velna-startup: {:.3f} {}\n", at_ms, name);
  // One write: lines from several threads never interleave.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace velna
