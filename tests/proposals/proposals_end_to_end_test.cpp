// The proposal and checkpoint commands end to end through `velna-cli
// --script`: a checkpoint, an accepted proposal, a restore proposal accepted
// back, a rejection, statistics, pruning and argument errors.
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


// One session runs the whole story, and each step relies on the state left by the ones before: the
// checkpoint must precede the accept it later undoes, and p1, p2 and the restore proposal must all
// be decided before the statistics and the pruning are checked.
TEST(ProposalsEndToEnd, CheckpointAcceptRestoreRejectAndPrune) {
  TempDir home, project;
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  // The CRLF is deliberate: p1 gives its old text as "first\n" and must still not count as stale,
  // and the checkpoint hands the text back with LF.
  project.write("a.md", "first\r\n");
  // p2 is listed second but is a day older than p1, so the file's order cannot pass for order by
  // time. Its old text "other" never matches a.md, which makes it the stale one.
  project.write(".velna_proposals.json",
                R"({"proposals":{)"
                R"("p1":{"id":"p1","description":"edit and add","timestamp":"2026-01-02T03:04:05Z","status":"pending",)"
                R"("changes":[{"file_path":"a.md","operation":"edit","description":"e","new_content":"second\n","old_content":"first\n"},)"
                R"({"file_path":"docs/b.md","operation":"create","description":"c","new_content":"B"}]},)"
                R"("p2":{"id":"p2","description":"stale","timestamp":"2026-01-01T00:00:00Z","status":"pending",)"
                R"("changes":[{"file_path":"a.md","operation":"edit","description":"e","new_content":"z","old_content":"other"}]}}})");
  // Started after XDG_DATA_HOME is set, because a process takes its environment when it starts;
  // the file removed near the end then goes to the temporary home's Trash.
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
  // Before the first checkpoint the list is empty, while the baseline and the changes since it are
  // null.
  EXPECT_EQ(cli.ok("get_all_checkpoints"), "[]");
  EXPECT_EQ(cli.ok("get_baseline_checkpoint_id"), "null");
  EXPECT_EQ(cli.ok("get_uncheckpointed_changes"), "null");

  const std::string cp = cli.ok("create_checkpoint", R"({"trigger":"manual","description":"before"})");
  const std::string cp_id = reply_member(cp, "id");
  ASSERT_EQ(cp_id.size(), 7u) << cp;
  EXPECT_EQ(cli.ok("get_baseline_checkpoint_id"), json_string(cp_id));

  // The reply opens with "[{", so offset 2 means that p2 is the first element and "id" its first
  // member.
  EXPECT_EQ(cli.ok("get_pending_proposals").find("\"id\":\"p2\""), 2u);  // oldest first
  EXPECT_EQ(cli.ok("check_proposal_stale", R"({"id":"p1"})"), R"({"is_stale":false,"stale_files":[]})");
  EXPECT_EQ(cli.ok("check_proposal_stale", R"({"id":"p2"})"), R"({"is_stale":true,"stale_files":["a.md"]})");
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p1"})"), "null");
  EXPECT_EQ(read_file(project / "a.md"), "second\n");
  EXPECT_EQ(read_file(project / "docs/b.md"), "B");
  EXPECT_EQ(cli.error("accept_proposal", R"({"id":"p1"})"), "Proposal is not pending");
  // Offset 0 pins only the start of the reply; whatever follows the three lists is left unchecked.
  EXPECT_EQ(cli.ok("get_uncheckpointed_changes").find(R"({"files_modified":["a.md"],"files_created":["docs/b.md"],"files_deleted":[])"), 0u);
  // Compare sends names; a file's texts come one at a time when it is opened.
  const std::string id_arg = "{\"checkpointId\":" + json_string(cp_id);
  // id_arg has no closing brace, so each call can add members before closing it. docs/b.md is
  // missing from this answer although the uncheckpointed changes above report it as created.
  EXPECT_EQ(cli.ok("get_checkpoint_changes", id_arg + "}"), R"([{"file_path":"a.md","status":"modified"}])");
  // This is the first checkpoint, so against "previous" there is nothing before it and a.md counts
  // as created.
  EXPECT_EQ(cli.ok("get_checkpoint_changes", id_arg + R"(,"against":"previous"})"), R"([{"file_path":"a.md","status":"created"}])");
  EXPECT_EQ(cli.error("get_checkpoint_changes", id_arg + R"(,"against":"sideways"})"), "Unknown comparison: sideways");
  EXPECT_EQ(cli.error("get_checkpoint_changes", R"({"checkpointId":"nope"})"), "Checkpoint not found");
  EXPECT_EQ(cli.ok("get_checkpoint_file_text", id_arg + R"(,"filePath":"a.md"})"), R"("first\n")");
  EXPECT_EQ(cli.ok("get_checkpoint_file_text", id_arg + R"(,"filePath":"docs/b.md"})"), "null");
  EXPECT_EQ(cli.error("get_checkpoint_file_text", id_arg + "}"),
            "invalid args `filePath` for command `get_checkpoint_file_text`: command get_checkpoint_file_text missing required key filePath");

  // A restore writes nothing by itself here: it answers with a proposal, which has to be accepted
  // like p1 before a.md changes back.
  const std::string restore = cli.ok("restore_to_checkpoint", "{\"checkpointId\":" + json_string(cp_id) + "}");
  const std::string restore_id = reply_member(restore, "id");
  ASSERT_EQ(restore_id.size(), 8u) << restore;
  ASSERT_EQ(cli.ok("accept_proposal", "{\"id\":" + json_string(restore_id) + "}"), "null");
  // The file comes back with LF, not with the CRLF it was first written with.
  EXPECT_EQ(read_file(project / "a.md"), "first\n");
  EXPECT_EQ(reply_member(cli.ok("log_restore_event", "{\"checkpointId\":" + json_string(cp_id) + R"(,"filesRestored":["a.md"]})"),
                   "files_restored"),
            R"(["a.md"])");

  EXPECT_EQ(cli.ok("reject_proposal", R"({"id":"p2","reason":"stale"})"), "null");
  EXPECT_EQ(cli.error("reject_proposal", R"({"id":"p2"})"), "Proposal is not pending");
  EXPECT_EQ(reply_member(cli.ok("get_proposal", R"({"id":"p2"})"), "rejection_reason"), "stale");
  EXPECT_EQ(cli.ok("get_proposal", R"({"id":"zz"})"), "null");
  const std::string stats = cli.ok("get_proposal_stats");
  // The three are p1 and the restore proposal, both accepted, and p2, rejected.
  EXPECT_EQ(stats.find(R"({"total_count":3,"pending_count":0,"terminal_count":3,)"), 0u) << stats;
  // The stored time ended in "Z"; the reply writes the same moment with "+00:00".
  EXPECT_EQ(reply_member(stats, "oldest_timestamp"), "2026-01-01T00:00:00+00:00");
  // Decided proposals older than 30 days go, oldest first; the fresh one stays.
  EXPECT_EQ(cli.ok("prune_proposals_manual").find(R"({"deleted_count":2,"deleted_ids":["p2","p1"],"remaining_count":1,)"), 0u);
  // The only checkpoint has to survive pruning, since the calls below still use its id.
  EXPECT_EQ(cli.ok("prune_checkpoints_manual").find(R"({"deleted_count":0,"deleted_ids":[],"remaining_count":1,)"), 0u);
  EXPECT_EQ(reply_member(cli.ok("get_checkpoint_stats"), "total_count"), "1");
  EXPECT_EQ(reply_member(cli.ok("get_checkpoint_by_id", "{\"checkpointId\":" + json_string(cp_id) + "}"), "description"), "before");
  // An id shaped like a path gets null, not an error.
  EXPECT_EQ(cli.ok("get_checkpoint_by_id", R"({"checkpointId":"../x"})"), "null");

  // The message ends after the colon and space because the rejected trigger is empty.
  EXPECT_EQ(cli.error("create_checkpoint", R"({"trigger":""})"), "Invalid trigger type: ");
  EXPECT_EQ(cli.error("get_checkpoint_diff", "{}"),
            "invalid args `checkpointId` for command `get_checkpoint_diff`: command get_checkpoint_diff missing required key checkpointId");
  EXPECT_EQ(cli.error("log_restore_event", "{\"checkpointId\":" + json_string(cp_id) + "}"),
            "invalid args `filesRestored` for command `log_restore_event`: command log_restore_event missing required key filesRestored");
  EXPECT_EQ(cli.ok("restore_file_from_checkpoint", "{\"checkpointId\":" + json_string(cp_id) + R"(,"filePath":"docs/b.md"})"), "null");
  EXPECT_FALSE(fs::exists(project / "docs/b.md"));  // not in the checkpoint: to the Trash
  // The error replies above do not affect the exit status.
  EXPECT_EQ(cli.finish(), 0);
}

// No set_root_path is sent, so this pins what each command does without a project: the lists
// answer empty, the others fail. The messages differ: accepting says the proposal is not found,
// while rejecting says no project is open.
TEST(ProposalsEndToEnd, WithoutAProject) {
  TempDir home;
  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("get_all_proposals"), "[]");
  EXPECT_EQ(cli.ok("get_all_checkpoints"), "[]");
  EXPECT_EQ(cli.ok("get_restore_events"), "[]");
  EXPECT_EQ(cli.error("accept_proposal", R"({"id":"x"})"), "Proposal not found");
  EXPECT_EQ(cli.error("reject_proposal", R"({"id":"x"})"), "No project open");
  // With a project open, an id that matches nothing gives null; without one the same command is an
  // error.
  EXPECT_EQ(cli.error("get_checkpoint_by_id", R"({"checkpointId":"abc"})"), "No root path configured");
  EXPECT_EQ(cli.error("create_checkpoint", R"({"trigger":"manual"})"), "No root path configured");
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
