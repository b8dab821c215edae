// Whether an accept cut short was committed decides whether the next opening
// keeps or undoes it. The decision never rests on something another step
// may remove: with proposal pruning on, an accept killed after its pruning
// took the accepted proposal out of the file is kept and finished, as is one
// whose proposals file no longer parses; an accept whose outcome cannot be
// told is kept with a warning, never undone. And what the accept records
// before its commit is never dropped in silence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_child.hpp"
#include "commands/interrupted_changes.hpp"
#include "commands/proposal_accept.hpp"
#include "files/project_fixture.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/preferences_store.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;

const std::vector<std::pair<std::string, std::string>> kEdits = {
    {"doc.md", "the new text of doc\n"}, {"notes/other.md", "the new text of other\n"}};
std::string old_text(const std::string& path) { return "the old text of " + path + "\n"; }

struct AcceptRecovery : testing::ProjectFixture {
  AcceptRecovery() {
    static const testing::TempDir* home = new testing::TempDir;
    ::setenv("HOME", home->str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home->path() / ".local/share").c_str(), 1);
    // Proposal pruning on: a terminal proposal older than 30 days goes.
    with_lock(state->preferences, [](Preferences& p) {
      p.proposal_pruning.enabled = true;
      p.proposal_pruning.max_age_days = 30;
    });
    EXPECT_TRUE(save_preferences_file(*state).ok());
    reset_project(DateTime{utc_now().seconds - 40 * 86'400, 0});
  }

  // The files with their old texts, no history, and the pending proposal,
  // proposed at `proposed` (40 days ago: once accepted, the accept's own
  // pruning takes it).
  void reset_project(DateTime proposed) {
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    for (const auto& [path, text] : kEdits) write(path, old_text(path));
    Proposal p;
    p.id = "p1";
    p.description = "d";
    p.timestamp = proposed;
    for (const auto& [path, text] : kEdits) {
      p.changes.push_back(FileChange{path, std::nullopt, FileOperation::Edit, "e", text, std::nullopt, {}});
    }
    ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
                  set.proposals.clear();
                  set.proposals["p1"] = p;
                  return ProposalsChange::Save;
                }).ok());
  }

  std::string proposals_text() const {
    return fs::exists(root / kProposalsFileName) ? read_file(root / kProposalsFileName) : std::string();
  }

  // An accept run by `velna-cli`, killed once `reached` holds while `held`
  // (a store's file) is locked the way the connector locks it, so that the
  // accept waits there; then the project is opened again. Answers the
  // recovery's warnings.
  std::vector<std::string> kill_accept_when(const fs::path& held, const std::function<bool()>& reached,
                                            const std::function<void()>& after_kill = [] {}) {
    {
      const testing::HeldStoreLock lock(held);
      const pid_t child = testing::start_cli_child(root, "accept_proposal", R"({"id":"p1"})");
      EXPECT_TRUE(testing::wait_until(reached)) << "the accept never reached the step";
      testing::kill_child(child);
    }
    after_kill();
    // A lock a background job of the accept made (the version pruning) is
    // not in its record; the lock protocol clears it once 15 s old.
    testing::age_carry_over_locks(root);
    auto reopened = new_app_state();
    set_locked(reopened->root_path, std::optional<std::string>(root.string()));
    return recover_interrupted_changes(*reopened);
  }

  bool applied() const {
    for (const auto& [path, text] : kEdits) {
      if (read_file(root / path) != text) return false;
    }
    return true;
  }

  void expect_kept_and_finished() const {
    EXPECT_TRUE(applied()) << "an accept that may have been committed was undone";
    for (const auto& [path, text] : kEdits) {
      auto index = load_version_index(root, path);
      ASSERT_TRUE(index.ok());
      bool keeps_old = false;
      for (const auto& v : index->versions) keeps_old = keeps_old || v.before_content_hash == sha256_hex(old_text(path));
      EXPECT_TRUE(keeps_old) << path;
    }
    // The last steps were done: the read records hold the new texts.
    auto reads = deserialize_reads(read_file(root / kReadsFileName));
    ASSERT_TRUE(reads.ok());
    for (const auto& [path, text] : kEdits) {
      ASSERT_EQ(reads->count(path), 1u) << path;
      EXPECT_EQ(reads->at(path).content, text) << path;
    }
    EXPECT_TRUE(fs::is_empty(root / ".velna.nosync/journal"));
    EXPECT_FALSE(fs::exists(root / ".velna_staging/p1"));
  }
};

// Killed while the read records wait on their lock: by then the status was
// saved and the accept's pruning, beside, took the proposal out of the file.
TEST_F(AcceptRecovery, AnAcceptWhoseProposalWasPrunedBeforeItsRecordClosedIsKept) {
  const auto warnings = kill_accept_when(root / kReadsFileName, [&] {
    return applied() && !proposals_text().empty() && proposals_text().find("\"p1\"") == std::string::npos;
  });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("had been saved; its last steps were finished"), std::string::npos) << warnings[0];
  expect_kept_and_finished();
}

// The same, and the proposals file no longer parses when the project opens.
TEST_F(AcceptRecovery, AnAcceptWhoseProposalsFileNoLongerParsesIsKept) {
  const auto warnings = kill_accept_when(
      root / kReadsFileName,
      [&] { return applied() && proposals_text().find("\"p1\"") == std::string::npos; },
      [&] { testing::write_file(root / kProposalsFileName, "{\"proposals\": {\"p1\": [cut sh"); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("had been saved; its last steps were finished"), std::string::npos) << warnings[0];
  expect_kept_and_finished();
}

// Killed before its commit, when every version was recorded (it waits on
// the activity feed's lock): a record without the commit mark whose proposal
// is gone from the file, or whose file no longer parses, may have been
// committed (as an earlier version of the program left it after pruning).
// Its changes are kept and finished, with a warning that says why.
TEST_F(AcceptRecovery, AnAcceptThatMayHaveBeenCommittedIsKeptWithAWarning) {
  const std::vector<std::pair<const char*, std::string>> gone_ways = {
      {"the proposal gone from the file", "{\"proposals\": {}}"},
      {"the file no longer parsing", "{\"proposals\": {\"p1\": [cut sh"},
  };
  const auto versions_recorded = [&] {
    for (const auto& [path, text] : kEdits) {
      auto index = load_version_index(root, path);
      if (!index.ok() || index->versions.empty()) return false;
    }
    return true;
  };
  for (const auto& [what, file_text] : gone_ways) {
    SCOPED_TRACE(what);
    reset_project(DateTime{utc_now().seconds - 40 * 86'400, 0});
    const auto warnings = kill_accept_when(
        root / ".velna.nosync/activity.json", [&] { return applied() && versions_recorded(); },
        [&] { testing::write_file(root / kProposalsFileName, file_text); });
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("whether it had been saved cannot be told; its changes are kept (doc.md, notes/other.md)"),
              std::string::npos)
        << warnings[0];
    expect_kept_and_finished();
  }
}

// A recording of the accept that fails: the versions keep what it replaces,
// so without them the accept is undone before its commit; the activity only
// tells of it, so its failure is named in a warning and the accept stands.
TEST_F(AcceptRecovery, ARecordingThatFailsIsNeverDroppedInSilence) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool accepted;
    std::string said;  // the answer's start, or the warning on standard error
  };
  const std::vector<Case> cases = {
      {"a version index that does not parse",
       [&] { write(".velna.nosync/versions/doc.md/index.json", "{\"versions\": [cut"); }, false,
       "Proposal failed: Failed to parse version index"},
      {"an activity feed that cannot be read",
       [&] { fs::create_directories(root / ".velna.nosync/activity.json"); }, true,
       "Warning: the activity of proposal p1 was not recorded: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_project(utc_now());
    c.arrange();
    ::testing::internal::CaptureStderr();
    const std::string answer = outcome(accept_proposal(*state, "p1"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    (void)reload_proposals(*state);
    const auto status = with_lock(state->proposals, [](const ProposalsState& s) { return s.proposals.at("p1").status; });
    if (c.accepted) {
      EXPECT_EQ(answer, "ok");
      EXPECT_TRUE(applied());
      EXPECT_EQ(status, ProposalStatus::Accepted);
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
    } else {
      EXPECT_TRUE(answer.starts_with(c.said)) << answer;
      EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << answer;
      for (const auto& [path, text] : kEdits) EXPECT_EQ(read_file(root / path), old_text(path)) << path;
      EXPECT_EQ(status, ProposalStatus::Pending);
      auto other = load_version_index(root, "notes/other.md");
      EXPECT_TRUE(other.ok() && other->versions.empty()) << "the undone accept left a version";
    }
  }
}

}  // namespace
}  // namespace velna
