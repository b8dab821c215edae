// Several velna-cli processes that find the proposals file's lock left by a
// process that has ended, all at once: one takes it over and the others wait
// for that one, never taking over a live lock that took its name, so every
// rejection they answer as done is stored.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proposals/proposals_file.hpp"
#include "state/app_state.hpp"
#include "state/atomic_store.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::run_cli;
using velna::testing::TempDir;

Proposal pending(const std::string& id) {
  Proposal p;
  p.id = id;
  p.description = "a proposal";
  p.timestamp = utc_now();
  p.changes.push_back(FileChange{id + ".md", std::nullopt, FileOperation::Create, "new", "text", {}, {}});
  return p;
}

// The proposals file's lock as a process leaves it when it is killed while it
// holds it: made by a child that ends without letting go.
void leave_lock_of_an_ended_process(const TempDir& project) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto dir = open_project_dir(project.str());
    if (!dir) ::_exit(4);
    auto lock = acquire_file_lock(*dir, ".velna_proposals.json");
    ::_exit(lock ? 0 : 4);  // the guard is never released
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(project / ".velna_proposals.json.lock"));
}

class LockTakeoverRace : public ::testing::TestWithParam<int> {};

TEST_P(LockTakeoverRace, EveryRejectionIsKept) {
  const int processes = GetParam();
  TempDir home, project;
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(project.str()));
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
                  set.proposals.clear();
                  for (int k = 0; k < processes; ++k) set.proposals[fmt::format("p{}", k)] = pending(fmt::format("p{}", k));
                  return ProposalsChange::Save;
                }).ok());
    leave_lock_of_an_ended_process(project);
    std::vector<std::future<testing::CliRun>> runs;
    for (int k = 0; k < processes; ++k) {
      runs.push_back(std::async(std::launch::async, [&, k] {
        return run_cli(home.str(), {"--root", project.str(), "reject_proposal", fmt::format(R"({{"id":"p{}"}})", k)});
      }));
    }
    for (auto& run : runs) {
      const testing::CliRun r = run.get();
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(reload_proposals(*state).ok());
    with_lock(state->proposals, [&](const ProposalsState& set) {
      for (const auto& [id, p] : set.proposals) EXPECT_EQ(p.status, ProposalStatus::Rejected) << id << " lost";
    });
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, LockTakeoverRace, ::testing::Values(2, 3, 4));

}  // namespace
}  // namespace velna
