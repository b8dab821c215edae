#pragma once
// A command run through the real dispatcher in a forked child that the test
// may kill with SIGKILL after a delay: the kill loops of changes that must
// survive a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna::testing {

// How many kills a loop makes in this build. The sanitizer build looks for
// memory faults along the same kill points at several times the cost of a
// round, so it makes half of them; the optimised build, run once more as an
// ordinary user, makes every one.
constexpr int kill_rounds(int rounds) {
#if defined(__SANITIZE_ADDRESS__)
  return rounds / 2;
#else
  return rounds;
#endif
}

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

// Starts the command in a child; answers its process id once the command
// is about to run. The caller kills the child or waits for it.
inline pid_t start_command_child(const std::filesystem::path& root, const std::string& command,
                                 const json::Value& payload) {
  int started[2];
  if (::pipe(started) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(started[0]);
    invoke_in_child(root, command, payload, started[1]);
  }
  ::close(started[1]);
  char byte;
  EXPECT_EQ(::read(started[0], &byte, 1), 1);
  ::close(started[0]);
  return child;
}

// Starts `velna-cli --root ROOT COMMAND ARGS` (one command, in a program of
// its own: nothing of this process's threads comes along, as it would with a
// plain fork once they have run); its output goes nowhere. The caller kills
// the child or waits for it.
inline pid_t start_cli_child(const std::filesystem::path& root, const std::string& command,
                             const std::string& args_json) {
  const std::string cli = std::string(VELNA_BINARY_DIR) + "/velna-cli";
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(cli.c_str(), cli.c_str(), "--root", root.c_str(), command.c_str(), args_json.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

// Runs the command in a child and kills it `delay` after it started (never,
// when none: then it must succeed); answers how long the child lived.
inline std::chrono::microseconds run_command_child(const std::filesystem::path& root, const std::string& command,
                                                   const json::Value& payload,
                                                   std::optional<std::chrono::microseconds> delay) {
  const pid_t child = start_command_child(root, command, payload);
  if (child < 0) return {};
  const auto t0 = std::chrono::steady_clock::now();
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!delay) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
}

// Waits, polling, until `ready` holds (false after `limit`).
template <class Ready>
bool wait_until(Ready ready, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A lock directory of the shared-file protocol held the way the connector
// holds one: a command of a child that needs the store waits on it (up to
// 10 s) while the rest of the child's work goes on, so that the child can be
// killed at a known step. Removed when the holder goes.
struct HeldStoreLock {
  std::filesystem::path lock;
  explicit HeldStoreLock(std::filesystem::path file) : lock(file.string() + ".lock") {
    std::filesystem::create_directories(lock);
  }
  ~HeldStoreLock() { std::filesystem::remove(lock); }
};

// Tells when an entry is created in, or renamed into, a folder: the moment
// a change reaches a known step (its record made, a stored file replaced),
// from which a kill loop times its kills.
class EntryWatch {
 public:
  explicit EntryWatch(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
  }
  ~EntryWatch() { ::close(fd_); }
  EntryWatch(const EntryWatch&) = delete;
  EntryWatch& operator=(const EntryWatch&) = delete;

  // Waits until an entry whose name `matches` appears; false when `limit`
  // passes first.
  template <class Matches>
  bool wait(Matches matches, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && matches(std::string_view(e->name))) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

// Kills a child with SIGKILL and reaps it.
inline void kill_child(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A command of `velna-cli` run from the moment a watched entry appears: the
// child is killed `delay` after it (never, when none: then the child must
// end with status 0). Answers whether the entry appeared and how long the
// child lived from then on.
struct AnchoredRun {
  bool anchored = false;
  std::chrono::microseconds after_anchor{0};
};

template <class Matches>
AnchoredRun run_cli_from(const std::filesystem::path& root, const std::string& command, const std::string& args_json,
                         const std::filesystem::path& watched, Matches matches,
                         std::optional<std::chrono::microseconds> delay) {
  AnchoredRun run;
  EntryWatch watch(watched);
  const pid_t child = start_cli_child(root, command, args_json);
  int status = 0;
  bool ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!run.anchored && !ended && std::chrono::steady_clock::now() < give_up) {
    run.anchored = watch.wait(matches, std::chrono::milliseconds(20));
    if (!run.anchored) ended = ::waitpid(child, &status, WNOHANG) == child;
  }
  const auto t0 = std::chrono::steady_clock::now();
  if (!ended) {
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(child, SIGKILL);
    }
    ::waitpid(child, &status, 0);
  }
  if (!delay) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  run.after_anchor = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  return run;
}

// The kill loop of a change run from an anchor: `make(root)` makes a
// template project once, and each run gets a copy of it. The first run goes
// uninterrupted and measures how long the change runs from its anchor; then
// `kills` runs are killed at random moments within 1.25 times that.
// `run(root, delay)` runs the change (no delay: uninterrupted);
// `check(root, first)` looks at the project after it. Stops at the first
// failure; answers how long the change runs from its anchor.
template <class Make, class Run, class Check>
std::chrono::microseconds anchored_kill_loop(int kills, unsigned seed, Make make, Run run, Check check) {
  namespace fs = std::filesystem;
  TempDir base;
  const fs::path made = base.path() / "template";
  make(made);
  auto copy_of_template = [&](const std::string& name) {
    const fs::path root = base.path() / name;
    fs::copy(made, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return root;
  };
  const fs::path first = copy_of_template("first");
  const AnchoredRun whole = run(first, std::nullopt);
  EXPECT_TRUE(whole.anchored) << "the change never reached its anchor";
  check(first, true);
  if (!whole.anchored || ::testing::Test::HasFailure()) return whole.after_anchor;
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay_us(0, whole.after_anchor.count() * 5 / 4);
  for (int kill = 0; kill < kills && !::testing::Test::HasFailure(); ++kill) {
    const fs::path root = copy_of_template("p" + std::to_string(kill));
    const long delay = delay_us(random);
    SCOPED_TRACE(::testing::Message() << "killed " << delay << " us after the anchor");
    EXPECT_TRUE(run(root, std::chrono::microseconds(delay)).anchored);
    check(root, false);
    fs::remove_all(root);
  }
  return whole.after_anchor;
}

// Opens the project as the window would, and waits for the opening's
// background work (the graph's save, the sweep).
inline void open_project_again(AppState& state, const std::filesystem::path& root) {
  AppHandle app{nullptr, {}};
  CommandHost host{state, app};
  CommandInvoke inv{"set_root_path", {}, [](CommandReply r) { EXPECT_NE(r.kind, CommandReply::Kind::Error) << r.body; }};
  inv.payload.value = json::Value{{"path", root.string()}};
  EXPECT_TRUE(invoke_handler(host, inv));
  EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
}

// No change record is left in the journal.
inline bool journal_empty(const std::filesystem::path& root) {
  const std::filesystem::path journal = root / ".velna.nosync/journal";
  return !std::filesystem::exists(journal) || std::filesystem::is_empty(journal);
}

// Ages every lock the carry-over of a change takes past the stale limit
// (15 s): a lock made the instant before a kill, too late to be noted in the
// change's record, holds the change's last steps back until then.
inline void age_carry_over_locks(const std::filesystem::path& root) {
  for (const char* lock : {".velna_reads.json.lock", ".velna_proposals.json.lock", ".velna.nosync/versions.lock",
                           ".velna.nosync/activity.json.lock", ".velna.nosync/named_versions.json.lock",
                           ".velna.nosync/image_cache/index.json.lock"}) {
    if (std::filesystem::exists(root / lock)) set_age_seconds(root / lock, 20);
  }
}

// Opens the project again after a kill; when a record is still left (a lock
// the change made the instant before the kill, too late to be noted, holds
// its last steps back), ages the locks past the stale limit and opens it once
// more. True when it had to.
inline bool reopen_after_kill(AppState& state, const std::filesystem::path& root) {
  open_project_again(state, root);
  if (journal_empty(root)) return false;
  age_carry_over_locks(root);
  open_project_again(state, root);
  return true;
}

}  // namespace velna::testing
