// A process killed while it holds or makes a lock of the shared-file protocol: a
// command in a session that was open all along must take the lock over at
// once (not fail after the 10 s a command waits, long before the 15 s after
// which a lock counts as abandoned by age), and nothing any command answered
// as done may be lost. The killed process is a real command run through the
// dispatcher in a child, killed once it has made its lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "command_child.hpp"
#include "proposals/proposals_file.hpp"
#include "state/app_state.hpp"
#include "state/atomic_store.hpp"
#include "state/lock_owner.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/activity_feed.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::TempDir;

constexpr int kTakeoverKills = 24;
// Proposals of 20 KB each: the proposals file is several MB, so that a
// reject is still at work a while after it took its lock.
constexpr int kPadding = 200;

Proposal proposal(const std::string& id) {
  Proposal p;
  p.id = id;
  p.description = "a proposal";
  p.timestamp = utc_now();
  p.changes.push_back(FileChange{id + ".md", std::nullopt, FileOperation::Create, "new", std::string(20'000, 'p'), {}, {}});
  return p;
}

// Runs the command in a child and kills it once it has made its `nth` lock
// folder (counting from 1): at once while the child stays right after
// making it (`frozen`), or after `delay`, which the child spends working on
// (it may have released the lock by then). True when the child made that
// lock before it ended.
bool kill_after_lock(const fs::path& root, const std::string& command, const json::Value& payload, int nth,
                     bool frozen, std::chrono::microseconds delay) {
  int events[2];
  if (::pipe(events) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(events[0]);
    int made = 0;
    set_lock_taken_hook([&made, nth, frozen, fd = events[1]](const fs::path&, const struct stat&) {
      if (++made != nth) return;
      if (::write(fd, "L", 1) != 1) ::_exit(5);
      if (frozen) ::pause();
    });
    testing::invoke_in_child(root, command, payload, events[1]);
  }
  ::close(events[1]);
  char byte = 0;
  EXPECT_EQ(::read(events[0], &byte, 1), 1);  // started
  const bool made = ::read(events[0], &byte, 1) == 1;
  ::close(events[0]);
  if (made && !frozen) std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return made;
}

TEST(LockTakeoverKillLoop, TheNextCommandTakesADeadProcesssLockAtOnceAndNothingIsLost) {
  TempDir home, project;
  ::setenv("HOME", home.str().c_str(), 1);
  project.write("big.md", std::string(4'000'000, 'b'));  // a version of it holds the store's lock a while
  project.write("small.md", "small\n");
  {
    auto state = new_app_state();
    set_locked(state->root_path, std::optional<std::string>(project.str()));
    ASSERT_TRUE(update_proposals(*state, [](ProposalsState& set) -> Result<ProposalsChange> {
                  for (int i = 0; i < kTakeoverKills; ++i) {
                    for (const auto& id : {fmt::format("killed{}", i), fmt::format("next{}", i)}) {
                      set.proposals[id] = proposal(id);
                    }
                  }
                  for (int i = 0; i < kPadding; ++i) set.proposals[fmt::format("pad{}", i)] = proposal(fmt::format("pad{}", i));
                  return ProposalsChange::Save;
                }).ok());
  }
  CliSession cli(home.str(), {"--root", project.str()});

  // Killed right after making its lock (half of the time), or a random
  // while after, each time a command of its own: a reject (the proposals
  // file's lock) or a version of a large file (the version store's lock,
  // then the activity feed's).
  std::mt19937 random(20260612);
  std::uniform_int_distribution<int> delay_us(0, 3'000);
  int made = 0, versions_of_small = 0;
  for (int i = 0; i < kTakeoverKills; ++i) {
    SCOPED_TRACE(i);
    const bool frozen = i % 4 < 2;
    const auto delay = std::chrono::microseconds(delay_us(random));
    std::string reply;
    if (i % 2 == 0) {
      made += kill_after_lock(project.path(), "reject_proposal", json::Value{{"id", fmt::format("killed{}", i)}}, 1,
                              frozen, delay);
      reply = cli.call("reject_proposal", fmt::format(R"({{"id":"next{}"}})", i));
    } else {
      made += kill_after_lock(project.path(), "create_file_version",
                              json::Value{{"filePath", "big.md"}, {"trigger", "session_end"}}, 1 + i / 2 % 2, frozen,
                              delay);
      reply = cli.call("create_file_version", R"({"filePath":"small.md","trigger":"session_end"})");
      ++versions_of_small;
    }
    ASSERT_TRUE(reply.starts_with("{\"ok\":")) << reply;
  }
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(made, kTakeoverKills) << "a command ended before it made the lock it was to be killed at";

  // Every reject the session answered is stored; a killed one is whole.
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(project.str()));
  ASSERT_TRUE(reload_proposals(*state).ok());
  with_lock(state->proposals, [&](const ProposalsState& set) {
    EXPECT_EQ(set.proposals.size(), static_cast<size_t>(2 * kTakeoverKills + kPadding));
    for (const auto& [id, p] : set.proposals) {
      if (id.starts_with("next") && std::stoi(id.substr(4)) % 2 == 0) {
        EXPECT_EQ(p.status, ProposalStatus::Rejected) << id;
      } else if (!id.starts_with("killed")) {
        EXPECT_EQ(p.status, ProposalStatus::Pending) << id;
      }
    }
  });
  // Every version the session recorded is there with its text and event.
  const auto small = load_version_index(project.path(), "small.md");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->versions.size(), static_cast<size_t>(versions_of_small));
  for (const auto& v : small->versions) {
    const auto text = read_version_content(project.path(), "small.md", v.version_id);
    EXPECT_TRUE(text.ok() && *text == "small\n") << v.version_id;
  }
  size_t events_of_small = 0;
  for (const auto& e : load_activity_feed(project.path()).events) events_of_small += e.file_path == "small.md";
  EXPECT_EQ(events_of_small, static_cast<size_t>(versions_of_small));
  const auto big = load_version_index(project.path(), "big.md");
  ASSERT_TRUE(big.ok());
  for (const auto& v : big->versions) {
    EXPECT_TRUE(read_version_content(project.path(), "big.md", v.version_id).ok()) << v.version_id;
  }
}

// Killed at any moment while it takes and releases a lock over and over: a
// lock it leaves always names its owner (so the next taker takes it over at
// once instead of waiting 15 s), and what it left beside the lock while
// making one is swept as soon as the lock's file is looked at.
// Each child says through a pipe once it has taken and released the lock a
// first time, so a kill lands in its loop, never before it ran; every other
// child instead stops as it has made its nth lock, says so, and is killed
// there: kills while the lock is held are then certain, however the cores
// are shared, and the rest land at random moments of the loop.
TEST(LockTakeoverKillLoop, AKillAsTheLockIsMadeNeverLeavesItWithoutItsOwner) {
  TempDir folder;
  const fs::path file = folder / "store.json";
  const fs::path lock = folder / "store.json.lock";
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(0, 2'000);
  std::uniform_int_distribution<int> nth_lock(2, 20);
  constexpr int kRounds = 150;
  int left = 0, held = 0;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const bool stop_holding = i % 2 == 0;
    const int nth = nth_lock(random);
    int looping[2];
    ASSERT_EQ(::pipe(looping), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(looping[0]);
      int made = 0;
      if (stop_holding) {
        set_lock_taken_hook([&made, nth, fd = looping[1]](const fs::path&, const struct stat&) {
          if (++made != nth) return;
          if (::write(fd, "H", 1) != 1) ::_exit(5);
          ::pause();
        });
      }
      if (!acquire_file_lock(file)) ::_exit(4);
      if (!stop_holding && ::write(looping[1], "L", 1) != 1) ::_exit(5);
      for (;;) {
        if (!acquire_file_lock(file)) ::_exit(4);
      }
    }
    ::close(looping[1]);
    char byte = 0;
    // One byte: "L" once in the loop, or "H" once it holds its nth lock.
    const bool in_loop = ::read(looping[0], &byte, 1) == 1;
    const bool holding = in_loop && byte == 'H';
    ::close(looping[0]);
    if (in_loop && !stop_holding) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(in_loop) << "the child ended before its loop, status " << status;
    ASSERT_EQ(holding, stop_holding) << "the child ended before its lock " << nth;
    ASSERT_TRUE(WIFSIGNALED(status));
    held += holding;
    if (fs::exists(lock)) {
      ++left;
      char owner[128];
      ASSERT_GT(::getxattr(lock.c_str(), kLockOwnerAttribute, owner, sizeof owner), 0) << "a lock without its owner";
      ASSERT_TRUE(clear_stale_lock(file, kStaleLockAge));
    } else {
      ASSERT_FALSE(holding) << "the lock it held is gone";
      (void)clean_stale_locks({file}, kStaleLockAge);
    }
    // Killed before it could write its owner, the folder it was making stays
    // until it is as old as an abandoned lock.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      const std::string name = entry.path().filename().native();
      if (name == "store.json.lock") continue;
      ASSERT_TRUE(name.starts_with("store.json.lock.velna-new-")) << name;
      ASSERT_LT(::getxattr(entry.path().c_str(), kLockOwnerAttribute, nullptr, 0), 0) << name;
      testing::set_age_seconds(entry.path(), 20);
    }
    (void)clean_stale_locks({file}, kStaleLockAge);
    for (const auto& entry : fs::directory_iterator(folder.path())) ADD_FAILURE() << entry.path() << " left";
  }
  EXPECT_EQ(held, kRounds / 2);
  EXPECT_GE(left, held);
}

}  // namespace
}  // namespace velna
