// Undoing in one step and seeing what a restore leaves, through `velna-cli
// --script` on real project folders: an accepted proposal reverted whole from
// the texts its accept kept (and not twice), and the files a checkpoint does
// not hold listed as added or, for a move, as a move.
#include <gtest/gtest.h>

#include <cstdlib>

#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::read_file;
using velna::testing::reply_member;
using velna::testing::TempDir;

std::string arg_of(const std::string& key, const std::string& id) { return "{\"" + key + "\":" + json_string(id) + "}"; }

struct RevertAndAdditions : ::testing::Test {
  TempDir home, project;
  void SetUp() override { ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1); }
  std::string open_args() const { return "{\"path\":" + json_string(project.str()) + "}"; }
};

// One proposal of every kind, including a create that replaces a file the
// assistant did not know about and a move onto a taken name.
TEST_F(RevertAndAdditions, AnAcceptedProposalIsRevertedWholeFromWhatItKept) {
  project.write("edit.md", "mine\r\nkept line\n");
  project.write("gone.md", "to be deleted\n");
  project.write("plan.md", "the plan\n");
  project.write("taken.md", "already here\n");
  project.write("sub/dest.md", "was at the destination\n");
  project.write(".velna_proposals.json",
                R"({"proposals":{"p1":{"id":"p1","description":"every kind","timestamp":"2099-01-02T03:04:05Z","status":"pending",)"
                R"("changes":[{"file_path":"edit.md","operation":"edit","description":"e","new_content":"first pass\n","old_content":"mine\nkept line\n"},)"
                R"({"file_path":"edit.md","operation":"edit","description":"e2","new_content":"second pass\n"},)"
                R"({"file_path":"new.md","operation":"create","description":"c","new_content":"brand new\n"},)"
                R"({"file_path":"taken.md","operation":"create","description":"c2","new_content":"over it\n"},)"
                R"({"file_path":"gone.md","operation":"delete","description":"d"},)"
                R"({"file_path":"plan.md","operation":"move","new_path":"sub/dest.md","description":"m"}]},)"
                R"("p2":{"id":"p2","description":"waits","timestamp":"2099-01-02T03:04:05Z","status":"pending",)"
                R"("changes":[{"file_path":"x.md","operation":"create","description":"c","new_content":"x"}]}}})");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p1"})"), "null");
  ASSERT_EQ(read_file(project / "edit.md"), "second pass\n");
  ASSERT_FALSE(fs::exists(project / "plan.md"));

  const std::string revert = cli.ok("revert_proposal", R"({"id":"p1"})");
  ASSERT_FALSE(revert.empty()) << cli.error("revert_proposal", R"({"id":"p1"})");
  EXPECT_EQ(reply_member(revert, "status"), "accepted");
  EXPECT_EQ(reply_member(revert, "reverts"), "p1");
  EXPECT_EQ(reply_member(revert, "description"), "Revert: every kind");
  // Every file as it was before the accept, byte for byte (line ends too).
  for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"edit.md", "mine\r\nkept line\n"}, {"gone.md", "to be deleted\n"}, {"plan.md", "the plan\n"},
           {"taken.md", "already here\n"}, {"sub/dest.md", "was at the destination\n"}}) {
    EXPECT_EQ(read_file(project / path), text) << path;
  }
  EXPECT_FALSE(fs::exists(project / "new.md"));

  // The stored revert is what the connector reads: a proposal like others.
  const std::string stored = cli.ok("get_proposal", arg_of("id", reply_member(revert, "id")));
  EXPECT_EQ(reply_member(stored, "status"), "accepted");
  EXPECT_EQ(reply_member(reply_member(stored, "source"), "type"), "user");

  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"p1", "This proposal was reverted already"},
           {"p2", "Only an accepted proposal can be reverted"},
           {"nope", "Proposal not found"}}) {
    EXPECT_EQ(cli.error("revert_proposal", arg_of("id", id)), error) << id;
  }
  // The revert itself can be reverted: the accepted texts come back.
  ASSERT_FALSE(cli.ok("revert_proposal", arg_of("id", reply_member(revert, "id"))).empty());
  EXPECT_EQ(read_file(project / "edit.md"), "second pass\n");
  EXPECT_EQ(read_file(project / "new.md"), "brand new\n");
  EXPECT_EQ(read_file(project / "sub/dest.md"), "the plan\n");
  EXPECT_FALSE(fs::exists(project / "gone.md"));
}

TEST_F(RevertAndAdditions, NothingIsRevertedWhenTheAcceptKeptNoTexts) {
  project.write("a.md", "before\n");
  project.write(".velna_proposals.json",
                R"({"proposals":{"p1":{"id":"p1","description":"d","timestamp":"2099-01-02T03:04:05Z","status":"pending",)"
                R"("changes":[{"file_path":"a.md","operation":"delete","description":"d"}]}}})");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_EQ(cli.ok("save_preferences", R"({"preferences":{"auto_versioning":{"snapshot_on_proposal":false}}})"), "null");
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p1"})"), "null");
  // The accept kept the old bytes in the content store; once they are lost
  // there, nothing is left to revert from.
  for (const auto& entry : fs::recursive_directory_iterator(project / ".velna.nosync/content")) {
    if (entry.is_regular_file()) fs::remove(entry.path());
  }
  EXPECT_EQ(cli.error("revert_proposal", R"({"id":"p1"})"),
            "This proposal cannot be reverted: the texts it replaced were not kept in the history");
  EXPECT_EQ(reply_member(cli.ok("get_proposal_stats"), "pending_count"), "0");  // no half-made revert waits
}

// A revert whose accept fails leaves nothing behind: no revert waits
// pending (it enters the proposals file only with its accept), and the
// revert can be tried again once the way is clear.
TEST_F(RevertAndAdditions, ARevertThatCannotBeAppliedLeavesNothingWaiting) {
  project.write("a.md", "one\n");
  project.write(".velna_proposals.json",
                R"({"proposals":{"p1":{"id":"p1","description":"d","timestamp":"2099-01-02T03:04:05Z","status":"pending",)"
                R"("changes":[{"file_path":"a.md","operation":"edit","description":"e","new_content":"two\n"}]}}})");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p1"})"), "null");
  // A folder now where the note was: nothing can be written back over it.
  fs::remove(project / "a.md");
  fs::create_directories(project / "a.md/inside");
  const std::string failed = cli.error("revert_proposal", R"({"id":"p1"})");
  EXPECT_EQ(failed.rfind("The revert could not be applied: ", 0), 0u) << failed;
  EXPECT_TRUE(fs::is_directory(project / "a.md/inside"));
  EXPECT_EQ(reply_member(cli.ok("get_proposal_stats"), "pending_count"), "0");
  EXPECT_EQ(reply_member(cli.ok("get_proposal_stats"), "total_count"), "1");
  fs::remove_all(project / "a.md");
  ASSERT_FALSE(cli.ok("revert_proposal", R"({"id":"p1"})").empty()) << cli.error("revert_proposal", R"({"id":"p1"})");
  EXPECT_EQ(read_file(project / "a.md"), "one\n");
  EXPECT_EQ(cli.error("revert_proposal", R"({"id":"p1"})"), "This proposal was reverted already");
}

TEST_F(RevertAndAdditions, FilesAddedSinceACheckpointAreListedAndAMoveAsAMove) {
  project.write("plan.md", "the plan\n");
  project.write("keep.md", "same\n");
  project.write("twin.md", "same\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  const std::string cp = reply_member(cli.ok("create_checkpoint", R"({"trigger":"manual"})"), "id");
  ASSERT_FALSE(cp.empty());
  EXPECT_EQ(cli.ok("get_checkpoint_additions", arg_of("checkpointId", cp)), "[]");

  fs::create_directories(project / "sub");
  fs::rename(project / "plan.md", project / "sub/plan.md");
  project.write("new.md", "brand new\n");
  project.write("copy.md", "same\n");         // the text of files still in place: added, not moved
  project.write("sub/notes.txt", "not a note");  // not a file a checkpoint takes
  project.write("legacy.md", "caf\xE9\n");        // nor is a note that is not UTF-8
  EXPECT_EQ(cli.ok("get_checkpoint_additions", arg_of("checkpointId", cp)),
            R"([{"file_path":"copy.md","moved_from":null},{"file_path":"new.md","moved_from":null},)"
            R"({"file_path":"sub/plan.md","moved_from":"plan.md"}])");

  // The restore keeps its contract: it writes back what the checkpoint holds
  // and leaves the added files; they are still listed after it.
  const std::string restore = reply_member(cli.ok("restore_to_checkpoint", arg_of("checkpointId", cp)), "id");
  ASSERT_EQ(cli.ok("accept_proposal", arg_of("id", restore)), "null");
  EXPECT_EQ(read_file(project / "plan.md"), "the plan\n");
  EXPECT_TRUE(fs::exists(project / "sub/plan.md"));
  EXPECT_EQ(cli.ok("get_checkpoint_additions", arg_of("checkpointId", cp)),
            R"([{"file_path":"copy.md","moved_from":null},{"file_path":"new.md","moved_from":null},)"
            R"({"file_path":"sub/plan.md","moved_from":null}])");
  EXPECT_EQ(cli.error("get_checkpoint_additions", arg_of("checkpointId", "nope")), "Checkpoint not found");
}

}  // namespace
}  // namespace velna
