// The stored copy of a file's old text may be damaged on disk (a flipped or
// zeroed byte keeps its size). An accept never relies on a damaged copy: it
// writes the copy again before it changes the file. A rollback, after a
// failed accept or at the opening after a killed one, checks the copy before
// it removes anything: a file whose copy cannot be read stays as it is and
// is named, never left missing.
#include <gtest/gtest.h>

#include <chrono>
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
#include "support/background.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;

const std::string kOld = "the old text of doc\nwith a second line\n";
const std::string kNew = "the new text of doc\n";
const std::string kOtherOld = "other, before\n";
const std::string kOtherNew = "other, after\n";

struct Damage {
  const char* what;
  std::function<std::string(std::string)> apply;
};
const std::vector<Damage> kDamages = {
    {"one flipped byte", [](std::string b) { b[b.size() / 2] ^= 0x01; return b; }},
    {"zeroed", [](std::string b) { return std::string(b.size(), '\0'); }},
    {"cut to half", [](std::string b) { return b.substr(0, b.size() / 2); }},
};

enum class Ending { Succeeds, Fails, KilledDamagedBefore, KilledDamagedAfter };

struct DamagedCopies : testing::ProjectFixture {
  DamagedCopies() {
    static const testing::TempDir* home = new testing::TempDir;
    ::setenv("HOME", home->str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home->path() / ".local/share").c_str(), 1);
  }

  // doc.md with a version of its old text, whose blob is then damaged.
  void arrange(bool failing) {
    // An accept or its rollback leaves the graph's saver writing into the
    // data folder after it answers: removing the folder under it fails
    // ("Directory not empty") or leaves its file in the next round's project.
    ASSERT_TRUE(background().wait_idle(std::chrono::seconds(120))) << "the last round's background work never ended";
    fs::remove_all(root);
    fs::create_directories(root);
    write("doc.md", kOld);
    write("other.md", kOtherOld);
    ASSERT_TRUE(create_version(root, "doc.md", kOld, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                               std::nullopt).ok());
    std::vector<FileChange> changes = {
        FileChange{"doc.md", std::nullopt, FileOperation::Edit, "e", kNew, std::nullopt, {}},
        FileChange{"other.md", std::nullopt, FileOperation::Edit, "e", kOtherNew, std::nullopt, {}}};
    if (failing) {
      write("real.md", "real");
      link("linked.md", root / "real.md");
      changes.push_back(FileChange{"linked.md", std::nullopt, FileOperation::Edit, "e", "x", std::nullopt, {}});
    }
    ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
                  Proposal p;
                  p.id = "p1";
                  p.description = "d";
                  p.timestamp = utc_now();
                  p.changes = changes;
                  set.proposals["p1"] = p;
                  return ProposalsChange::Save;
                }).ok());
  }

  fs::path blob() const { return root / ".velna.nosync/content" / (sha256_hex(kOld) + ".md"); }
  void damage(const Damage& d) const { testing::write_file(blob(), d.apply(read_file(blob()))); }

  // An accept run by a child, killed once its operations are applied and
  // before its commit (it waits on the activity feed's lock meanwhile);
  // then the project is opened again.
  std::vector<std::string> killed_accept(const std::function<void()>& after_kill) {
    pid_t child = -1;
    {
      const testing::HeldStoreLock feed(root / ".velna.nosync/activity.json");
      child = testing::start_cli_child(root, "accept_proposal", R"({"id":"p1"})");
      EXPECT_TRUE(testing::wait_until([&] {
        return read_file(root / "doc.md") == kNew && read_file(root / "other.md") == kOtherNew;
      })) << "the accept never applied its changes";
      testing::kill_child(child);
    }
    after_kill();
    auto reopened = new_app_state();
    set_locked(reopened->root_path, std::optional<std::string>(root.string()));
    return recover_interrupted_changes(*reopened);
  }
};

TEST_F(DamagedCopies, NoAcceptReliesOnADamagedCopyAndNoRollbackLeavesAFileMissing) {
  const std::vector<Ending> endings = {Ending::Succeeds, Ending::Fails, Ending::KilledDamagedBefore,
                                       Ending::KilledDamagedAfter};
  for (const auto& d : kDamages) {
    for (const Ending ending : endings) {
      SCOPED_TRACE(::testing::Message() << d.what << ", ending " << static_cast<int>(ending));
      arrange(ending == Ending::Fails);
      if (ending != Ending::KilledDamagedAfter) damage(d);
      switch (ending) {
        case Ending::Succeeds: {
          ASSERT_EQ(outcome(accept_proposal(*state, "p1")), "ok");
          EXPECT_EQ(read_file(root / "doc.md"), kNew);
          // The history's copy of the old text reads back.
          auto index = load_version_index(root, "doc.md");
          ASSERT_TRUE(index.ok());
          bool kept = false;
          for (const auto& v : index->versions) {
            if (!v.before_content_hash) continue;
            auto text = read_content(root, *v.before_content_hash);
            kept = text.ok() && *text == kOld;
          }
          EXPECT_TRUE(kept) << "the only copy of the old text is damaged";
          break;
        }
        case Ending::Fails: {
          const std::string answer = outcome(accept_proposal(*state, "p1"));
          EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << answer;
          EXPECT_EQ(read_file(root / "doc.md"), kOld);
          EXPECT_EQ(read_file(root / "other.md"), kOtherOld);
          break;
        }
        case Ending::KilledDamagedBefore: {
          const auto warnings = killed_accept([] {});
          EXPECT_EQ(read_file(root / "doc.md"), kOld);
          EXPECT_EQ(read_file(root / "other.md"), kOtherOld);
          ASSERT_EQ(warnings.size(), 1u);
          EXPECT_EQ(warnings[0].find("could not be put back"), std::string::npos) << warnings[0];
          break;
        }
        case Ending::KilledDamagedAfter: {
          // The accept wrote the copy again; it is damaged once more after the kill.
          const auto warnings = killed_accept([&] { damage(d); });
          ASSERT_TRUE(fs::exists(root / "doc.md")) << "the rollback left doc.md missing";
          EXPECT_EQ(read_file(root / "doc.md"), kNew) << "the current file stays when its copy cannot be read";
          EXPECT_EQ(read_file(root / "other.md"), kOtherOld);
          ASSERT_EQ(warnings.size(), 1u);
          EXPECT_NE(warnings[0].find("these files could not be put back: doc.md"), std::string::npos) << warnings[0];
          break;
        }
      }
      if (ending != Ending::Succeeds) {
        (void)reload_proposals(*state);
        EXPECT_EQ(with_lock(state->proposals, [](const ProposalsState& s) { return s.proposals.at("p1").status; }),
                  ProposalStatus::Pending);
      }
    }
  }
}

}  // namespace
}  // namespace velna
