// A process killed while it holds a lock of the shared-file protocol: a
// command in a session that was open all along must take the lock over at
// once (not fail after the 10 s a command waits, long before the 15 s after
// which a lock counts as abandoned by age), and nothing any command answered
// as done may be lost. The killed process is a real command run through the
// dispatcher in a child, killed the moment its lock names it as the owner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

constexpr int kKills = 24;
// Proposals of 20 KB each: the proposals file is several MB, so that a
// reject holds its lock long enough to be caught holding it.
constexpr int kPadding = 200;

Proposal proposal(const std::string& id) {
  Proposal p;
  p.id = id;
  p.description = "a proposal";
  p.timestamp = utc_now();
  p.changes.push_back(FileChange{id + ".md", std::nullopt, FileOperation::Create, "new", std::string(20'000, 'p'), {}, {}});
  return p;
}

// Runs the command in a child and kills it as soon as the lock names the
// child as its owner; true when it was caught holding the lock (false when it
// finished first).
bool kill_while_holding(const fs::path& root, const std::string& command, const json::Value& payload,
                        const fs::path& lock) {
  int started[2];
  if (::pipe(started) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(started[0]);
    testing::invoke_in_child(root, command, payload, started[1]);
  }
  ::close(started[1]);
  char byte = 0;
  EXPECT_EQ(::read(started[0], &byte, 1), 1);
  ::close(started[0]);
  const std::string owner = fmt::format(" {} ", child);
  int status = 0;
  for (;;) {
    char text[200];
    const ssize_t n = ::getxattr(lock.c_str(), kLockOwnerAttribute, text, sizeof text);
    if (n > 0 && std::string_view(text, static_cast<size_t>(n)).find(owner) != std::string_view::npos) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return true;
    }
    if (::waitpid(child, &status, WNOHANG) == child) return false;
  }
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
                  for (int i = 0; i < kKills; ++i) {
                    for (const auto& id : {fmt::format("killed{}", i), fmt::format("next{}", i)}) {
                      set.proposals[id] = proposal(id);
                    }
                  }
                  for (int i = 0; i < kPadding; ++i) set.proposals[fmt::format("pad{}", i)] = proposal(fmt::format("pad{}", i));
                  return ProposalsChange::Save;
                }).ok());
  }
  CliSession cli(home.str(), {"--root", project.str()});
  const fs::path proposals_lock = lock_path_for(project.path() / kProposalsFileName);
  const fs::path versions_lock = project.path() / ".velna.nosync/versions.lock";

  int caught = 0, versions_of_small = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    std::string reply;
    if (i % 2 == 0) {
      caught += kill_while_holding(project.path(), "reject_proposal", json::Value{{"id", fmt::format("killed{}", i)}},
                                   proposals_lock);
      reply = cli.call("reject_proposal", fmt::format(R"({{"id":"next{}"}})", i));
    } else {
      caught += kill_while_holding(project.path(), "create_file_version",
                                   json::Value{{"filePath", "big.md"}, {"trigger", "session_end"}}, versions_lock);
      reply = cli.call("create_file_version", R"({"filePath":"small.md","trigger":"session_end"})");
      ++versions_of_small;
    }
    ASSERT_TRUE(reply.starts_with("{\"ok\":")) << reply;
  }
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_GT(caught, 0) << "no command was caught holding its lock";
  std::cerr << caught << " of " << kKills << " commands killed while holding their lock\n";

  // Every reject the session answered is stored; a killed one is whole.
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(project.str()));
  ASSERT_TRUE(reload_proposals(*state).ok());
  with_lock(state->proposals, [&](const ProposalsState& set) {
    EXPECT_EQ(set.proposals.size(), static_cast<size_t>(2 * kKills + kPadding));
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

}  // namespace
}  // namespace velna
