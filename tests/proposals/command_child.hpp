#pragma once
// A command run through the real dispatcher in a forked child that the test
// may kill with SIGKILL after a delay: the kill loops of changes that must
// survive a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"

namespace velna::testing {

// In the child: the project at `root` open, the command invoked; the child
// exits 0 on success, 3 on an error reply.
[[noreturn]] inline void invoke_in_child(const std::filesystem::path& root, const std::string& command,
                                         json::Value payload, int started) {
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(root.string()));
  AppHandle app{nullptr, {}};
  CommandHost host{*state, app};
  CommandInvoke inv{command, {}, [](CommandReply r) { ::_exit(r.kind == CommandReply::Kind::Error ? 3 : 0); }};
  inv.payload.value = std::move(payload);
  if (::write(started, "s", 1) != 1) ::_exit(4);
  invoke_handler(host, inv);
  ::_exit(2);
}

// Runs the command in a child and kills it `delay` after it started (never,
// when none: then it must succeed); answers how long the child lived.
inline std::chrono::microseconds run_command_child(const std::filesystem::path& root, const std::string& command,
                                                   const json::Value& payload,
                                                   std::optional<std::chrono::microseconds> delay) {
  int started[2];
  if (::pipe(started) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(started[0]);
    invoke_in_child(root, command, payload, started[1]);
  }
  ::close(started[1]);
  char byte;
  EXPECT_EQ(::read(started[0], &byte, 1), 1);
  const auto t0 = std::chrono::steady_clock::now();
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(started[0]);
  if (!delay) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
}

// Ages every lock the carry-over of a change takes past the stale limit
// (15 s): a lock made the instant before a kill, too late to be noted in the
// change's record, holds the change's last steps back until then.
inline void age_carry_over_locks(const std::filesystem::path& root) {
  for (const char* lock : {".velna_reads.json.lock", ".velna_proposals.json.lock", ".velna.nosync/versions.lock",
                           ".velna.nosync/activity.json.lock", ".velna.nosync/named_versions.json.lock"}) {
    if (std::filesystem::exists(root / lock)) set_age_seconds(root / lock, 20);
  }
}

}  // namespace velna::testing
