#pragma once
// Running a helper program of ours as a child process, without a shell: its
// standard input is a descriptor of the caller's, its standard output is read
// back whole over a pipe, its standard error goes nowhere. The child is
// killed when it outlives its time or writes more than the caller accepts.
// Safe to call from several threads at once.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

struct ChildRunLimits {
  std::chrono::milliseconds time_limit{60'000};
  size_t max_output = 0;  // bytes of standard output; 0: no limit
  // Asked about ten times a second while the child runs; true kills it (the
  // caller is being stopped). None: never.
  std::function<bool()> cancelled;
};

struct ChildRun {
  enum class End {
    Exited,     // code holds the exit status
    Signaled,   // code holds the signal that ended it
    TimedOut,   // killed when the time limit passed
    TooMuchOutput,  // killed when its output passed max_output
    Cancelled,      // killed when `cancelled` answered true
  };
  End end = End::Exited;
  int code = 0;
  std::string output;
};

// Starts program with args (argv[0] is the program's path) and waits for it.
// Fails only when it cannot be started: "Failed to start {}: {}" (the
// program, the operating system's text).
Result<ChildRun> run_child_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   int stdin_fd, const ChildRunLimits& limits);

}  // namespace velna
