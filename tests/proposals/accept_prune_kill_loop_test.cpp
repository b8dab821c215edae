// An accept killed at every step after its commit, with proposal pruning on:
// `velna-cli` accepts a proposal old enough that the accept's own pruning
// takes it out of the proposals file, and is killed at a random moment after
// its accepted status was saved (the moment the proposals file is replaced).
// The next opening must keep the accept every time: the files hold the new
// texts, the history keeps the old ones, the last steps are done (the read
// records hold the new texts) and nothing was undone, whether or not the
// proposal was pruned before the kill.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include <fmt/format.h>

#include "command_child.hpp"
#include "commands/dispatcher.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/app_state.hpp"
#include "state/preferences_store.hpp"
#include "support/background.hpp"
#include "support/temp_dir.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr int kPruneKills = testing::kill_rounds(60);

std::string edited(int i) { return fmt::format("notes/n{}.md", i); }
std::string old_text(int i) { return fmt::format("the old text of note {}\n", i); }
std::string new_text(int i) { return fmt::format("the new text of note {}\n", i); }
constexpr int kEdited = 12;

// Twelve edited notes, a created and a deleted one, an old accepted
// proposal, and a reads file of a few megabytes (the read records of many
// other notes), which keeps the accept's last steps busy while its pruning
// runs beside them.
void make_template(const fs::path& root) {
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(root.string()));
  for (int i = 0; i < kEdited; ++i) {
    fs::create_directories((root / edited(i)).parent_path());
    testing::write_file(root / edited(i), old_text(i));
  }
  testing::write_file(root / "gone.md", "deleted by the accept\n");
  std::vector<ReadRecordUpdate> reads;
  for (int i = 0; i < 2'000; ++i) reads.push_back({fmt::format("other/o{}.md", i), std::string(1'000, 'r')});
  ASSERT_TRUE(record_file_read(root, "other/first.md", "r").ok());
  ASSERT_TRUE(apply_read_updates(root, reads).ok());
  const DateTime long_ago{utc_now().seconds - 40 * 86'400, 0};
  ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
                Proposal p;
                p.id = "p1";
                p.description = "many edits";
                p.timestamp = long_ago;
                for (int i = 0; i < kEdited; ++i) {
                  p.changes.push_back(FileChange{edited(i), std::nullopt, FileOperation::Edit, "e", new_text(i),
                                                 std::nullopt, {}});
                }
                p.changes.push_back(FileChange{"created.md", std::nullopt, FileOperation::Create, "c", "created\n",
                                               std::nullopt, {}});
                p.changes.push_back(FileChange{"gone.md", std::nullopt, FileOperation::Delete, "d", std::nullopt,
                                               std::nullopt, {}});
                set.proposals["p1"] = p;
                Proposal old = p;
                old.id = "p0";
                old.status = ProposalStatus::Accepted;
                old.changes.clear();
                set.proposals["p0"] = old;
                return ProposalsChange::Save;
              }).ok());
}

struct PruneTally {
  int finished_at_open = 0, pruned_before_kill = 0, pruned_and_finished_at_open = 0, waited = 0;
};

void check_prune_after_reopen(const fs::path& root, PruneTally& tally) {
  const bool record_left = !testing::journal_empty(root);
  const bool pruned = testing::read_file(root / kProposalsFileName).find("\"p1\"") == std::string::npos;
  tally.finished_at_open += record_left;
  tally.pruned_before_kill += pruned;
  tally.pruned_and_finished_at_open += pruned && record_left;
  auto state = new_app_state();
  tally.waited += testing::reopen_after_kill(*state, root);
  for (int i = 0; i < kEdited; ++i) {
    EXPECT_EQ(testing::read_file(root / edited(i)), new_text(i)) << "the committed accept was undone: " << edited(i);
    auto index = load_version_index(root, edited(i));
    ASSERT_TRUE(index.ok());
    bool keeps_old = false;
    for (const auto& v : index->versions) keeps_old = keeps_old || v.before_content_hash == sha256_hex(old_text(i));
    EXPECT_TRUE(keeps_old) << edited(i);
  }
  EXPECT_EQ(testing::read_file(root / "created.md"), "created\n");
  EXPECT_FALSE(fs::exists(root / "gone.md"));
  (void)reload_proposals(*state);
  with_lock(state->proposals, [](const ProposalsState& s) {
    const auto it = s.proposals.find("p1");
    EXPECT_TRUE(it == s.proposals.end() || it->second.status == ProposalStatus::Accepted);
  });
  size_t accepted_events = 0, restored_events = 0;
  for (const auto& e : load_activity_feed(root).events) {
    accepted_events += e.activity_type == ActivityType::ProposalAccepted;
    restored_events += e.activity_type == ActivityType::FileRestored;
  }
  EXPECT_EQ(accepted_events, 1u);
  EXPECT_EQ(restored_events, 0u) << "the recovery undid an accept";
  auto reads = deserialize_reads(testing::read_file(root / kReadsFileName));
  ASSERT_TRUE(reads.ok());
  for (int i = 0; i < kEdited; ++i) {
    EXPECT_TRUE(reads->count(edited(i)) == 1 && reads->at(edited(i)).content == new_text(i))
        << "the last steps were not finished: " << edited(i);
  }
  EXPECT_EQ(reads->count("gone.md"), 0u);
  EXPECT_TRUE(testing::journal_empty(root));
  EXPECT_FALSE(fs::exists(root / ".velna_staging/p1"));
}

testing::AnchoredRun run_prune_child(const fs::path& root, std::optional<std::chrono::microseconds> delay) {
  // The accept replaces the proposals file first when it saves the status.
  return testing::run_cli_from(root, "accept_proposal", R"({"id":"p1"})", root,
                               [](std::string_view name) { return name == kProposalsFileName; }, delay);
}

TEST(AcceptPruneKillLoop, AnAcceptKilledAfterItsCommitIsAlwaysKept) {
  testing::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
  {
    auto prefs = new_app_state();
    with_lock(prefs->preferences, [](Preferences& p) {
      p.proposal_pruning.enabled = true;
      p.proposal_pruning.max_age_days = 30;
    });
    ASSERT_TRUE(save_preferences_file(*prefs).ok());
  }
  PruneTally tally, unused;
  const auto runs = testing::anchored_kill_loop(
      kPruneKills, 20261216, make_template, run_prune_child,
      [&](const fs::path& root, bool first) { check_prune_after_reopen(root, first ? unused : tally); });
  std::cerr << kPruneKills << " kills: " << tally.finished_at_open << " finished at the opening, "
            << tally.pruned_before_kill << " pruned before the kill (" << tally.pruned_and_finished_at_open
            << " of them with the record still open), " << tally.waited << " waited for a lock (an accept runs "
            << runs.count() << " us from its commit)\n";
  EXPECT_GT(tally.finished_at_open, 0) << "no kill met the accept before its record closed";
}

}  // namespace
}  // namespace velna
