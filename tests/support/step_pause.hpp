#pragma once
// Holds a velna-cli process at a named step (support/pause_point.hpp) while
// the test acts, then lets it go on or kills it there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace velna::testing {

// The pause of one process at a step: two FIFOs in a temp folder; the
// process writes the step's name into "reached" and waits for a line on "go".
class StepPause {
 public:
  explicit StepPause(const std::string& step) {
    for (const char* name : {"reached", "go"}) {
      EXPECT_EQ(::mkfifo((folder_ / name).c_str(), 0600), 0) << name;
    }
    // Opened before the process writes, so that its open never waits for us.
    reached_ = ::open((folder_ / "reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    step_ = step;
  }
  ~StepPause() {
    if (reached_ >= 0) ::close(reached_);
  }
  // The environment of the next process started: it holds at the step.
  void set_env() const {
    ::setenv("VELNA_PAUSE_AT", step_.c_str(), 1);
    ::setenv("VELNA_PAUSE_DIR", folder_.str().c_str(), 1);
  }
  static void clear_env() {
    ::unsetenv("VELNA_PAUSE_AT");
    ::unsetenv("VELNA_PAUSE_DIR");
  }

  // Waits until the process reached the step (true), or `abandon` says it
  // never will (it answered already).
  bool wait_reached(const std::function<bool()>& abandon) {
    std::string said;
    for (;;) {
      pollfd p{reached_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        char buffer[64];
        const ssize_t n = ::read(reached_, buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<size_t>(n));
        if (said.find('\n') != std::string::npos) return true;
      }
      if (abandon()) return false;
    }
  }
  // Lets the process go on.
  void release() {
    const int go = ::open((folder_ / "go").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(go, 0);
    EXPECT_EQ(::write(go, "\n", 1), 1);
    ::close(go);
  }

 private:
  TempDir folder_;
  int reached_ = -1;
  std::string step_;
};

}  // namespace velna::testing
