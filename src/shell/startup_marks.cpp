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

void mark_startup(std::string_view name) {
  if (!startup_marks_enabled()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const double ms = static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  const std::string line = fmt::format("velna-startup: {:.3f} {}\n", ms, name);
  // One write: lines from several threads never interleave.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace velna
