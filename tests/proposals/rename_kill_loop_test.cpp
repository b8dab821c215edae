// A rename killed at random moments: a child process moves a folder through
// the real dispatcher and is killed with SIGKILL; the project is then opened
// again. The pending proposal, the assistant's read record and the version
// history of the file inside must always name the folder where it now is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "command_child.hpp"
#include "commands/dispatcher.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"
#include "state/change_journal.hpp"
#include "support/temp_dir.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 60;

void make_project(const fs::path& root) {
  fs::create_directories(root / "notes");
  testing::write_file(root / "notes/a.md", "a text");
  testing::write_file(root / "notes/b.md", "b text");
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(root.string()));
  ASSERT_TRUE(create_version(root, "notes/a.md", "a text", local_user_source(), VersionTrigger::DirectEdit,
                             std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(record_file_read(root, "notes/a.md", "a text").ok());
  ASSERT_TRUE(update_proposals(*state, [](ProposalsState& set) -> Result<ProposalsChange> {
                Proposal p;
                p.id = "p1";
                p.description = "d";
                p.timestamp = utc_now();
                p.changes.push_back(FileChange{"notes/a.md", std::nullopt, FileOperation::Edit, "e", "new", std::nullopt, {}});
                set.proposals["p1"] = p;
                return ProposalsChange::Save;
              }).ok());
}

std::chrono::microseconds run_child(const fs::path& root, std::optional<std::chrono::microseconds> delay) {
  return testing::run_command_child(root, "rename_item", json::Value{{"oldPath", "notes"}, {"newPath", "archive"}}, delay);
}

void open_project(AppState& state, const fs::path& root) {
  AppHandle app{nullptr, {}};
  CommandHost host{state, app};
  CommandInvoke inv{"set_root_path", {}, [](CommandReply r) { EXPECT_NE(r.kind, CommandReply::Kind::Error) << r.body; }};
  inv.payload.value = json::Value{{"path", root.string()}};
  EXPECT_TRUE(invoke_handler(host, inv));
  // The opening's background work (the graph's save, the sweep) ends first.
  EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
}

// Answers whether the folder had moved; every record must agree with it.
bool check_after_reopen(const fs::path& root, int& waited) {
  auto state = new_app_state();
  open_project(*state, root);
  if (fs::exists((root / ".velna.nosync/journal")) && !fs::is_empty((root / ".velna.nosync/journal"))) {
    ++waited;
    testing::age_carry_over_locks(root);
    open_project(*state, root);
  }

  const bool moved = fs::exists(root / "archive/a.md");
  EXPECT_NE(moved, fs::exists(root / "notes/a.md"));
  const std::string where = moved ? "archive/a.md" : "notes/a.md";
  (void)reload_proposals(*state);
  const auto proposal = with_lock(state->proposals, [](const ProposalsState& s) { return s.proposals.at("p1"); });
  EXPECT_EQ(proposal.changes.at(0).file_path, where);
  auto reads = deserialize_reads(testing::read_file(root / ".velna_reads.json"));
  EXPECT_TRUE(reads.ok() && reads->size() == 1 && reads->count(where) == 1)
      << testing::read_file(root / ".velna_reads.json") << (fs::exists(root / ".velna_reads.json.lock") ? " (locked)" : "");
  auto index = load_version_index(root, where);
  EXPECT_TRUE(index.ok() && index->versions.size() == 1) << where;
  EXPECT_TRUE(!fs::exists((root / ".velna.nosync/journal")) || fs::is_empty((root / ".velna.nosync/journal")));
  return moved;
}

TEST(RenameKillLoop, RecordsAlwaysFollowTheFolder) {
  testing::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  testing::TempDir base;
  const fs::path first = base.path() / "first";
  make_project(first);
  const auto duration = run_child(first, std::nullopt);
  int waited = 0;
  ASSERT_TRUE(check_after_reopen(first, waited));

  std::mt19937 random(20260612);
  std::uniform_int_distribution<long> delay_us(0, duration.count() * 5 / 4);
  int moved = 0;
  for (int kill = 0; kill < kKills && !::testing::Test::HasFailure(); ++kill) {
    const fs::path root = base.path() / ("p" + std::to_string(kill));
    make_project(root);
    run_child(root, std::chrono::microseconds(delay_us(random)));
    if (check_after_reopen(root, waited)) ++moved;
    fs::remove_all(root);
  }
  std::cerr << "moved " << moved << " of " << kKills << ", " << waited << " waited for a lock (a rename takes "
            << duration.count() << " us)\n";
  EXPECT_GT(moved, 0);
  EXPECT_LT(moved, kKills);
}

}  // namespace
}  // namespace velna
