// Accepting and rejecting chosen changes of a proposal, through velna-cli
// processes on real files: the statuses and resolutions the proposals file
// keeps (still readable by the connector, every member it wrote kept), bad
// positions that change nothing, a failure inside one step that undoes only
// that step, a kill before and after a step's commit, and the revert of a
// proposal accepted in steps.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/step_pause.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CliSession;
using testing::json_string;
using testing::read_file;
using testing::StepPause;
using testing::TempDir;

// A proposal of four changes as the connector writes it, with members of its
// own at every level: edit a.md, edit b.md, create c.md, delete d.md.
constexpr const char* kProposals = R"({"proposals":{"p1":{"id":"p1","description":"four changes",)"
                                   R"("timestamp":"2026-01-02T03:04:05Z","status":"pending","connector_note":"n",)"
                                   R"("changes":[)"
                                   R"({"file_path":"a.md","operation":"edit","description":"ea","new_content":"A2\n",)"
                                   R"("old_content":"A\n","connector_tag":"t0"},)"
                                   R"({"file_path":"b.md","operation":"edit","description":"eb","new_content":"B2\n",)"
                                   R"("old_content":"B\n"},)"
                                   R"({"file_path":"c.md","operation":"create","description":"cc","new_content":"C\n",)"
                                   R"("old_content":null},)"
                                   R"({"file_path":"d.md","operation":"delete","description":"dd","new_content":null,)"
                                   R"("old_content":"D\n"}]}},"connector_version":3})";

const std::vector<std::string> kPaths = {"a.md", "b.md", "c.md", "d.md"};
const std::vector<std::string> kBefore = {"A\n", "B\n", "", "D\n"};  // "": no file
const std::vector<std::string> kAfter = {"A2\n", "B2\n", "C\n", ""};

struct Project {
  TempDir home, dir;
  Project() {
    dir.write("a.md", "A\n");
    dir.write("b.md", "B\n");
    dir.write("d.md", "D\n");
    dir.write(".velna_proposals.json", kProposals);
  }
  std::string root_arg() const { return "{\"path\":" + json_string(dir.str()) + "}"; }
  json stored() const { return json::parse(read_file(dir / ".velna_proposals.json")); }
  json proposal() const { return stored()["proposals"]["p1"]; }
  // What the file at change i holds: "" when there is none.
  std::string on_disk(size_t i) const {
    return fs::exists(dir / kPaths[i]) ? read_file(dir / kPaths[i]) : std::string();
  }
  // Each change's resolution as stored ("-" when none).
  std::string resolutions() const {
    std::string out;
    const json changes = proposal()["changes"];
    for (const auto& c : changes) {
      out += std::string(out.empty() ? "" : ",") + (c.contains("resolution") ? c["resolution"].get<std::string>() : "-");
    }
    return out;
  }
  // The project's own files, each with its bytes (Velna's files left out:
  // a refused command may still open and close its journal).
  std::map<std::string, std::string> user_files() const {
    return testing::snapshot_of_user_files(dir.path());
  }
  bool journal_empty() const {
    const fs::path journal = dir / ".velna.nosync/journal";
    return !fs::exists(journal) || fs::is_empty(journal);
  }
};

// The members the connector wrote are all still there, with its values.
void expect_connector_members_kept(const Project& p) {
  const json stored = p.stored();
  EXPECT_EQ(stored["connector_version"], 3);
  const json& proposal = stored["proposals"]["p1"];
  EXPECT_EQ(proposal["connector_note"], "n");
  EXPECT_EQ(proposal["id"], "p1");
  EXPECT_EQ(proposal["description"], "four changes");
  ASSERT_EQ(proposal["changes"].size(), 4u);
  EXPECT_EQ(proposal["changes"][0]["connector_tag"], "t0");
  for (size_t i = 0; i < 4; ++i) {
    const json& c = proposal["changes"][i];
    EXPECT_EQ(c["file_path"], kPaths[i]);
    for (const char* member : {"operation", "description", "new_content", "old_content"}) {
      EXPECT_TRUE(c.contains(member)) << i << " lost " << member;
    }
  }
}

struct Step {
  const char* command;  // accept_proposal_changes, reject_proposal_changes, accept_proposal, reject_proposal
  std::vector<int> changes;
  const char* reason;  // nullptr: none given
};

struct DecisionCase {
  const char* what;
  std::vector<Step> steps;
  std::vector<std::string> statuses;  // after each step
  std::vector<std::string> resolutions;  // after each step
  const char* rejection_reason;  // the proposal's at the end; nullptr: none
  std::vector<bool> applied;  // which changes are on disk at the end
};

std::string step_args(const Step& s) {
  json args{{"id", "p1"}};
  if (s.command == std::string("accept_proposal_changes") || s.command == std::string("reject_proposal_changes")) {
    args["changes"] = s.changes;
  }
  if (s.reason) args["reason"] = s.reason;
  return args.dump();
}

TEST(PerChangeDecisions, StatusesResolutionsAndFilesFollowEachStep) {
  const std::vector<DecisionCase> cases = {
      {"accept some, then the rest whole",
       {{"accept_proposal_changes", {0, 3}, nullptr}, {"accept_proposal", {}, nullptr}},
       {"pending", "accepted"},
       {"accepted,-,-,accepted", "accepted,accepted,accepted,accepted"},
       nullptr,
       {true, true, true, true}},
      {"accept some, then reject the rest whole with a reason",
       {{"accept_proposal_changes", {2}, nullptr}, {"reject_proposal", {}, "not these"}},
       {"pending", "accepted"},
       {"-,-,accepted,-", "rejected,rejected,accepted,rejected"},
       "not these",
       {false, false, true, false}},
      {"reject every change one step at a time",
       {{"reject_proposal_changes", {1}, "b stays"}, {"reject_proposal_changes", {3, 0}, nullptr},
        {"reject_proposal_changes", {2}, "last"}},
       {"pending", "pending", "rejected"},
       {"-,rejected,-,-", "rejected,rejected,-,rejected", "rejected,rejected,rejected,rejected"},
       "last",
       {false, false, false, false}},
      {"reject one, then accept the others one step at a time",
       {{"reject_proposal_changes", {0}, "no"}, {"accept_proposal_changes", {1}, nullptr},
        {"accept_proposal_changes", {3, 2}, nullptr}},
       {"pending", "pending", "accepted"},
       {"rejected,-,-,-", "rejected,accepted,-,-", "rejected,accepted,accepted,accepted"},
       nullptr,
       {false, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    for (size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE(c.steps[s].command);
      ASSERT_EQ(cli.call(c.steps[s].command, step_args(c.steps[s])), "{\"ok\":null}");
      EXPECT_EQ(p.proposal()["status"], c.statuses[s]);
      EXPECT_EQ(p.resolutions(), c.resolutions[s]);
      expect_connector_members_kept(p);
      // The page lists it among the pending ones until the last decision.
      const json pending = json::parse(cli.ok("get_pending_proposals"));
      EXPECT_EQ(pending.size(), c.statuses[s] == "pending" ? 1u : 0u);
    }
    const json proposal = p.proposal();
    if (c.rejection_reason) {
      EXPECT_EQ(proposal["rejection_reason"], c.rejection_reason);
    } else {
      EXPECT_FALSE(proposal.contains("rejection_reason")) << proposal.dump();
    }
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(p.on_disk(i), c.applied[i] ? kAfter[i] : kBefore[i]) << kPaths[i];
    }
    EXPECT_TRUE(p.journal_empty());
    EXPECT_FALSE(fs::exists(p.dir / ".velna_staging/p1"));
    ASSERT_EQ(cli.finish(), 0);
  }
}

// A rejected change keeps the reason given with it, even when it is not the
// last decision; the proposal's status stays pending meanwhile.
TEST(PerChangeDecisions, ARejectedChangeKeepsItsOwnReason) {
  Project p;
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  ASSERT_EQ(cli.ok("reject_proposal_changes", R"({"id":"p1","changes":[1],"reason":"keep b"})"), "null");
  EXPECT_EQ(p.proposal()["changes"][1]["rejection_reason"], "keep b");
  EXPECT_FALSE(p.proposal().contains("rejection_reason"));
  EXPECT_EQ(p.proposal()["status"], "pending");
  ASSERT_EQ(cli.finish(), 0);
}

// Every bad choice is refused with its own text, and nothing changes: not
// the proposals file's bytes, not a file of the project.
TEST(PerChangeDecisions, BadChoicesAreRefusedAndChangeNothing) {
  Project p;
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  ASSERT_EQ(cli.ok("accept_proposal_changes", R"({"id":"p1","changes":[0]})"), "null");
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"id":"","changes":[]})", "Proposal not found"},
      {R"({"id":"p9","changes":[1]})", "Proposal not found"},
      {R"({"id":"p1","changes":[]})", "No changes chosen"},
      {R"({"id":"p1","changes":[1,4]})", "Change index 4 is out of range (the proposal has 4 changes)"},
      {R"({"id":"p1","changes":[18446744073709551615]})",
       "Change index 18446744073709551615 is out of range (the proposal has 4 changes)"},
      {R"({"id":"p1","changes":[2,1,2]})", "Change index 2 is given twice"},
      {R"({"id":"p1","changes":[1,0]})", "Change 0 (a.md) is already accepted"},
  };
  const std::string file_before = read_file(p.dir / ".velna_proposals.json");
  const auto project_before = p.user_files();
  for (const char* command : {"accept_proposal_changes", "reject_proposal_changes"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(cli.error(command, c.args), c.error) << command << " " << c.args;
    }
    EXPECT_NE(cli.error(command, R"({"id":"p1","changes":[-1]})"), "") << command;
    EXPECT_NE(cli.error(command, R"({"id":"p1","changes":"1"})"), "") << command;
    EXPECT_NE(cli.error(command, R"({"id":"p1"})"), "") << command;
  }
  EXPECT_EQ(read_file(p.dir / ".velna_proposals.json"), file_before);
  EXPECT_EQ(p.user_files(), project_before);

  // A proposal that is no longer pending.
  ASSERT_EQ(cli.ok("reject_proposal", R"({"id":"p1"})"), "null");
  for (const char* command : {"accept_proposal_changes", "reject_proposal_changes"}) {
    EXPECT_EQ(cli.error(command, R"({"id":"p1","changes":[1]})"), "Proposal is not pending") << command;
  }
  ASSERT_EQ(cli.finish(), 0);
}

// A step that fails in the middle (a link where one change writes) puts back
// only what that step placed: the change accepted before stays on disk and
// accepted, and the failed step's changes stay undecided, with no version.
TEST(PerChangeDecisions, AFailedStepPutsBackOnlyItsOwnChanges) {
  Project p;
  p.dir.write("real.md", "real\n");
  fs::create_symlink(p.dir / "real.md", p.dir / "linked.md");
  json stored = p.stored();
  stored["proposals"]["p1"]["changes"].push_back(
      {{"file_path", "linked.md"}, {"operation", "edit"}, {"description", "through a link"}, {"new_content", "x\n"},
       {"old_content", nullptr}});
  testing::write_file(p.dir / ".velna_proposals.json", stored.dump());

  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  ASSERT_EQ(cli.ok("accept_proposal_changes", R"({"id":"p1","changes":[0]})"), "null");
  // The accepted file differs from the text the assistant read: no warning,
  // it is not written again.
  EXPECT_EQ(json::parse(cli.ok("check_proposal_stale", R"({"id":"p1"})"))["is_stale"], false);
  const std::string failed = cli.error("accept_proposal_changes", R"({"id":"p1","changes":[1,2,3,4]})");
  EXPECT_TRUE(failed.starts_with("Proposal failed: ")) << failed;
  EXPECT_TRUE(failed.ends_with("All changes have been rolled back.")) << failed;

  EXPECT_EQ(p.on_disk(0), "A2\n");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(p.on_disk(i), kBefore[i]) << kPaths[i];
  EXPECT_EQ(read_file(p.dir / "real.md"), "real\n");
  EXPECT_EQ(p.proposal()["status"], "pending");
  EXPECT_EQ(p.resolutions(), "accepted,-,-,-,-");
  EXPECT_EQ(json::parse(cli.ok("get_file_versions", R"({"filePath":"b.md"})")).size(), 0u);
  EXPECT_GT(json::parse(cli.ok("get_file_versions", R"({"filePath":"a.md"})")).size(), 0u);
  EXPECT_TRUE(p.journal_empty());

  // The rest can still be decided.
  ASSERT_EQ(cli.ok("accept_proposal_changes", R"({"id":"p1","changes":[1,2]})"), "null");
  ASSERT_EQ(cli.ok("reject_proposal", R"({"id":"p1"})"), "null");
  EXPECT_EQ(p.proposal()["status"], "accepted");
  EXPECT_EQ(p.resolutions(), "accepted,accepted,accepted,rejected,rejected");
  EXPECT_EQ(p.on_disk(3), "D\n");
  ASSERT_EQ(cli.finish(), 0);
}

// A step of the accept killed at a chosen moment, after an earlier step was
// accepted; then the project is opened again.
void kill_second_step_at(const Project& p, const std::string& moment) {
  {
    CliSession first(p.home.str());
    ASSERT_EQ(first.ok("set_root_path", p.root_arg()), "null");
    ASSERT_EQ(first.ok("accept_proposal_changes", R"({"id":"p1","changes":[0]})"), "null");
    ASSERT_EQ(first.finish(), 0);
  }
  StepPause pause(moment);
  pause.set_env();
  CliSession killed(p.home.str());
  StepPause::clear_env();
  ASSERT_EQ(killed.ok("set_root_path", p.root_arg()), "null");
  auto accept = std::async(std::launch::async, [&] {
    return killed.call("accept_proposal_changes", R"({"id":"p1","changes":[1,2,3]})");
  });
  ASSERT_TRUE(pause.wait_reached([&] { return accept.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  killed.signal(SIGKILL);
  (void)accept.get();
  (void)killed.finish();
  // Every change of the step is on disk when it dies.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p.on_disk(i), kAfter[i]) << kPaths[i];
  EXPECT_FALSE(p.journal_empty());
}

// Killed before its commit: the opening undoes that step only. The change
// accepted before stays on disk, accepted, with its version; the step's
// changes are back, undecided, without the versions it recorded; the
// proposal is pending and the step can be taken again.
TEST(PerChangeDecisions, AStepKilledBeforeItsCommitIsUndoneAlone) {
  Project p;
  kill_second_step_at(p, "accept-before-commit");
  if (::testing::Test::HasFatalFailure()) return;

  CliSession opening(p.home.str());
  ASSERT_EQ(opening.ok("set_root_path", p.root_arg()), "null");
  EXPECT_TRUE(p.journal_empty());
  EXPECT_EQ(p.on_disk(0), "A2\n");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(p.on_disk(i), kBefore[i]) << kPaths[i];
  EXPECT_EQ(p.proposal()["status"], "pending");
  EXPECT_EQ(p.resolutions(), "accepted,-,-,-");
  expect_connector_members_kept(p);
  EXPECT_EQ(json::parse(opening.ok("get_file_versions", R"({"filePath":"b.md"})")).size(), 0u);
  EXPECT_EQ(json::parse(opening.ok("get_file_versions", R"({"filePath":"c.md"})")).size(), 0u);
  const json a_versions = json::parse(opening.ok("get_file_versions", R"({"filePath":"a.md"})"));
  ASSERT_GT(a_versions.size(), 0u);
  EXPECT_EQ(a_versions[0]["proposal_id"], "p1");
  EXPECT_FALSE(fs::exists(p.dir / ".velna_staging/p1"));

  ASSERT_EQ(opening.ok("accept_proposal_changes", R"({"id":"p1","changes":[1,2,3]})"), "null");
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p.on_disk(i), kAfter[i]) << kPaths[i];
  EXPECT_EQ(p.proposal()["status"], "accepted");
  EXPECT_EQ(p.resolutions(), "accepted,accepted,accepted,accepted");
  ASSERT_EQ(opening.finish(), 0);
}

// Killed before its commit, and the proposal then taken out of the file (by
// the connector): whether the step was saved cannot be told, so its changes
// are kept, never undone on a guess, as for an accept of a whole proposal.
TEST(PerChangeDecisions, AStepWhoseProposalLeftTheFileIsKept) {
  Project p;
  kill_second_step_at(p, "accept-before-commit");
  if (::testing::Test::HasFatalFailure()) return;
  json stored = p.stored();
  stored["proposals"].erase("p1");
  testing::write_file(p.dir / ".velna_proposals.json", stored.dump());

  CliSession opening(p.home.str());
  ASSERT_EQ(opening.ok("set_root_path", p.root_arg()), "null");
  EXPECT_TRUE(p.journal_empty());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p.on_disk(i), kAfter[i]) << kPaths[i];
  ASSERT_EQ(opening.finish(), 0);
  EXPECT_NE(opening.stderr_text().find("cannot be told"), std::string::npos) << opening.stderr_text();
}

// Killed once its resolutions were saved: the opening keeps the step and
// finishes it; the proposal, every change now decided, is accepted.
TEST(PerChangeDecisions, AStepKilledAfterItsCommitIsKeptAndFinished) {
  Project p;
  kill_second_step_at(p, "accept-after-commit");
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(p.resolutions(), "accepted,accepted,accepted,accepted");

  CliSession opening(p.home.str());
  ASSERT_EQ(opening.ok("set_root_path", p.root_arg()), "null");
  EXPECT_TRUE(p.journal_empty());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(p.on_disk(i), kAfter[i]) << kPaths[i];
  EXPECT_EQ(p.proposal()["status"], "accepted");
  EXPECT_GT(json::parse(opening.ok("get_file_versions", R"({"filePath":"b.md"})")).size(), 0u);
  EXPECT_FALSE(fs::exists(p.dir / ".velna_staging/p1"));
  ASSERT_EQ(opening.finish(), 0);
  EXPECT_NE(opening.stderr_text().find("had been saved"), std::string::npos) << opening.stderr_text();
}

// The revert of a proposal accepted in two steps with one change rejected
// between them reverses every accepted change and leaves the rejected one's
// file as it is.
TEST(PerChangeDecisions, ARevertAfterTwoStepsReversesEveryAcceptedChangeOnly) {
  Project p;
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  ASSERT_EQ(cli.ok("accept_proposal_changes", R"({"id":"p1","changes":[0]})"), "null");
  ASSERT_EQ(cli.ok("reject_proposal_changes", R"({"id":"p1","changes":[1]})"), "null");
  ASSERT_EQ(cli.ok("accept_proposal_changes", R"({"id":"p1","changes":[2,3]})"), "null");
  ASSERT_EQ(p.proposal()["status"], "accepted");
  p.dir.write("b.md", "B edited by hand\n");

  const json revert = json::parse(cli.ok("revert_proposal", R"({"id":"p1"})"));
  ASSERT_TRUE(revert.is_object());
  std::vector<std::string> reverted;
  for (const auto& c : revert["changes"]) reverted.push_back(c["file_path"]);
  EXPECT_EQ(reverted, (std::vector<std::string>{"d.md", "c.md", "a.md"}));
  EXPECT_EQ(p.on_disk(0), "A\n");
  EXPECT_EQ(read_file(p.dir / "b.md"), "B edited by hand\n");
  EXPECT_FALSE(fs::exists(p.dir / "c.md"));
  EXPECT_EQ(p.on_disk(3), "D\n");
  ASSERT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
