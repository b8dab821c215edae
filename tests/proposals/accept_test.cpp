// Accepting a proposal: path rules before anything is touched, the
// transaction's rollback (a link at the target, a read-only folder, a full
// disk), and what an accept must never lose.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "commands/proposal_accept.hpp"
#include "commands/version_bodies.hpp"
#include "files/project_fixture.hpp"
#include "proposals/proposal_operations.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "state/atomic_store.hpp"
#include "versions/activity_feed.hpp"
#include "versions/version_pruning.hpp"
#include "support/file_changes.hpp"
#include "support/test_home.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;
using testing::write_file;

using testing::change;

// Each test has a home of its own: deletes go to its Trash, never the
// user's, and no test sees what another put there. The state ends first:
// its background work may still write under the home.
struct Accepting : testing::ProjectFixture {
  testing::TestHome home;
  ~Accepting() override { state.reset(); }

  void propose(const std::string& id, std::vector<FileChange> changes, ProposalStatus status = ProposalStatus::Pending) {
    Proposal p;
    p.id = id;
    p.description = "proposal " + id;
    p.timestamp = utc_now();
    p.status = status;
    p.changes = std::move(changes);
    ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      set.proposals[id] = p;
      return ProposalsChange::Save;
    }).ok());
  }
  ProposalStatus status_of(const std::string& id) {
    auto p = get_proposal(*state, id);
    return (*p)->status.kind;
  }
  std::vector<std::string> versions_of(const std::string& path) {
    auto list = get_file_versions(*state, path, std::nullopt);
    std::vector<std::string> texts;
    if (!list) return texts;
    for (const auto& v : *list) texts.push_back(v.description.value_or(""));
    return texts;
  }
};

// Every rule refuses before anything is touched, a link that leads out of
// the project included; no staging folder is left.
TEST_F(Accepting, PathRulesRefuseBeforeAnythingChanges) {
  write("a.md", "A");
  link("out", outside);
  struct Case {
    FileChange second;
    std::string message;
  };
  const std::vector<Case> cases = {
      {change(FileOperation::Edit, "../x.md", "x"), "Path escapes project root: ../x.md"},
      {change(FileOperation::Edit, "a/../b.md", "x"), "Invalid path characters in proposal: a/../b.md"},
      {change(FileOperation::Edit, "notes..md", "x"), "Invalid path characters in proposal: notes..md"},
      {change(FileOperation::Edit, "/x.md", "x"), "Absolute path not allowed in proposal: /x.md"},
      {change(FileOperation::Edit, "\\x.md", "x"), "Absolute path not allowed in proposal: \\x.md"},
      {change(FileOperation::Edit, "C:x.md", "x"), "Absolute path not allowed in proposal: C:x.md"},
      {change(FileOperation::Edit, ".velna_reads.json", "x"), "Cannot modify Velna system files via proposals"},
      {change(FileOperation::Edit, "./.VELNA_proposals.json", "x"), "Cannot modify Velna system files via proposals"},
      {change(FileOperation::Delete, ""), "Invalid path characters in proposal: "},
      {change(FileOperation::Edit, "out/x.md", "x"), "Path escapes project root: out/x.md"},
      {change(FileOperation::Move, "a.md", std::nullopt, ".velna.nosync/a.md"), "Cannot move files to Velna system paths"},
      {change(FileOperation::Move, "a.md", std::nullopt, "../a.md"), "Move destination escapes project root: ../a.md"},
  };
  for (const auto& c : cases) {
    propose("p1", {change(FileOperation::Edit, "a.md", "changed"), c.second, change(FileOperation::Create, "n.md", "n")});
    EXPECT_EQ(outcome(accept_proposal(*state, "p1")), c.message) << c.second.file_path;
    EXPECT_EQ(read_file(root / "a.md"), "A");
    EXPECT_FALSE(fs::exists(root / "n.md"));
    EXPECT_EQ(status_of("p1"), ProposalStatus::Pending);
  }
  EXPECT_FALSE(fs::exists(root / ".velna_staging" / "p1"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Accepting, OnlyPendingProposalsAreAccepted) {
  write_file(root / ".velna_proposals.json",
             R"({"proposals":{"done":{"id":"done","description":"d","timestamp":"2025-01-01T00:00:00Z","status":"pending","changes":[]},)"
             R"("odd":{"id":"odd","description":"d","timestamp":"2025-01-01T00:00:00Z","status":"expired","changes":[]}}})");
  EXPECT_EQ(outcome(accept_proposal(*state, "missing")), "Proposal not found");
  // Accepted by Velna (a status the file merely claims is not believed).
  ASSERT_EQ(outcome(accept_proposal(*state, "done")), "ok");
  EXPECT_EQ(outcome(accept_proposal(*state, "done")), "Proposal is not pending");
  EXPECT_EQ(outcome(accept_proposal(*state, "odd")), "Proposal is not pending");
  EXPECT_NE(read_file(root / ".velna_proposals.json").find("\"expired\""), std::string::npos);
}

// The rollback puts every touched file back and removes the folders the
// accept made, whatever stopped the third operation.
TEST_F(Accepting, RollbackPutsEveryFileAndFolderBack) {
  struct Case {
    const char* what;
    std::function<bool()> arrange;  // false: the case cannot be set up here
    std::function<void()> undo;
    FileChange failing;
  };
  const std::vector<Case> cases = {
      {"a link at the target", [&] { write("real.md", "real"); link("linked.md", root / "real.md"); return true; },
       [&] {
         EXPECT_EQ(read_file(root / "real.md"), "real");
         fs::remove(root / "linked.md");
       },
       change(FileOperation::Edit, "linked.md", "x")},
      {"a read-only folder",
       [&] {
         fs::create_directories(root / "locked");
         return std::system(("chattr +i '" + (root / "locked").string() + "' 2>/dev/null").c_str()) == 0;
       },
       [&] { (void)std::system(("chattr -i '" + (root / "locked").string() + "'").c_str()); fs::remove_all(root / "locked"); },
       change(FileOperation::Create, "locked/x.md", "x")},
  };
  for (const auto& c : cases) {
    write("a.md", "A\r\n\xFF not text");
    write("gone.md", "keep me");
    if (!c.arrange()) {
      std::cerr << "skipped: " << c.what << " cannot be set up on this file system\n";
      continue;
    }
    propose("p2", {change(FileOperation::Edit, "a.md", "new A"), change(FileOperation::Create, "fresh/deep/n.md", "n"),
                   change(FileOperation::Delete, "gone.md"), c.failing, change(FileOperation::Create, "never.md", "x")});
    const std::string answer = outcome(accept_proposal(*state, "p2"));
    EXPECT_TRUE(answer.starts_with("Proposal failed: ")) << c.what << ": " << answer;
    EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << c.what << ": " << answer;
    EXPECT_EQ(read_file(root / "a.md"), "A\r\n\xFF not text") << c.what;
    EXPECT_EQ(read_file(root / "gone.md"), "keep me") << c.what;
    EXPECT_FALSE(fs::exists(root / "fresh")) << c.what;
    EXPECT_FALSE(fs::exists(root / "never.md")) << c.what;
    EXPECT_EQ(status_of("p2"), ProposalStatus::Pending) << c.what;
    EXPECT_FALSE(fs::exists(outside / "target.md")) << c.what;
    c.undo();
  }
}

// On a full disk the staging fails before any project file is touched.
TEST_F(Accepting, FullDiskChangesNothing) {
  const fs::path small = base.mkdir("small");
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "a size-limited file system cannot be mounted here";
  }
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  auto project = new_app_state();
  set_locked(project->root_path, std::optional<std::string>(small.string()));
  std::swap(state, project);
  write_file(small / "a.md", "old A");
  propose("huge", {change(FileOperation::Edit, "a.md", "new A"),
                   change(FileOperation::Create, "big.md", std::string(32 * 1024, 'x'))});
  // Fill what is left of the disk.
  if (FILE* f = std::fopen((small / "filler").c_str(), "w")) {
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  const std::string answer = outcome(accept_proposal(*state, "huge"));
  EXPECT_TRUE(answer.starts_with("Staging write failed for ")) << answer;
  EXPECT_EQ(read_file(small / "a.md"), "old A");
  EXPECT_FALSE(fs::exists(small / "big.md"));
  EXPECT_FALSE(fs::exists(small / ".velna_staging" / "huge"));
  EXPECT_EQ(status_of("huge"), ProposalStatus::Pending);
  std::swap(state, project);
}

// What a create or a move replaces is kept as a version first; two changes
// of one path apply in order; skipped changes still carry history over.
TEST_F(Accepting, NothingReplacedIsLost) {
  write("taken.md", "mine");
  write("dest.md", "destination text");
  write("src.md", "source text");
  propose("p3", {change(FileOperation::Create, "taken.md", "theirs"),
                 change(FileOperation::Move, "src.md", std::nullopt, "dest.md"),
                 change(FileOperation::Edit, "twice.md", "first"), change(FileOperation::Edit, "twice.md", "second"),
                 change(FileOperation::Delete, "absent.md")});
  ASSERT_EQ(outcome(accept_proposal(*state, "p3")), "ok");
  EXPECT_EQ(read_file(root / "taken.md"), "theirs");
  EXPECT_EQ(read_file(root / "dest.md"), "source text");
  EXPECT_EQ(read_file(root / "twice.md"), "second");
  EXPECT_EQ(status_of("p3"), ProposalStatus::Accepted);

  auto replaced_content = [&](const std::string& path, const std::string& text) {
    auto list = get_file_versions(*state, path, std::nullopt);
    if (!list) return false;
    for (const auto& v : *list) {
      auto content = get_version_content(*state, path, v.version_id);
      if (content && *content == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(replaced_content("taken.md", "mine"));
  EXPECT_TRUE(replaced_content("dest.md", "destination text"));
  EXPECT_FALSE(fs::exists(root / ".velna_staging" / "p3"));
}

// Every row an accept adds to the feed names its proposal: the page groups a
// proposal's rows by that, so two accepts a moment apart stay apart.
TEST_F(Accepting, EveryRowOfAnAcceptNamesItsProposal) {
  write("a.md", "a before");
  write("b.md", "b before");
  propose("first", {change(FileOperation::Edit, "a.md", "a after")});
  propose("second", {change(FileOperation::Edit, "b.md", "b after"), change(FileOperation::Edit, "a.md", "a again")});
  ASSERT_EQ(outcome(accept_proposal(*state, "first")), "ok");
  ASSERT_EQ(outcome(accept_proposal(*state, "second")), "ok");
  auto feed = get_activity_feed(*state, std::nullopt);
  ASSERT_TRUE(feed.ok());
  std::map<std::string, int> rows;
  for (const auto& e : *feed) rows[e.proposal_id.value_or("none")]++;
  EXPECT_EQ(rows, (std::map<std::string, int>{{"first", 2}, {"second", 3}}));
}

// A moved note's history ends under its new name, newest first, whether it
// had versions before or the move is its first; nothing stays under the old
// name.
TEST_F(Accepting, AMovedNotesHistoryFollowsIt) {
  struct Case {
    std::string name;
    bool earlier_edit;
    std::string from, to;
    std::vector<std::string> history;  // the new path's descriptions, newest first
  };
  const std::vector<Case> cases = {
      {"first history", false, "fresh.md", "moved/fresh.md", {"Moved from fresh.md", "Moved to moved/fresh.md"}},
      {"history kept before",
       true,
       "old.md",
       "old renamed.md",
       {"Moved from old.md", "Moved to old renamed.md", "an edit"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.from, "the note's text");
    if (c.earlier_edit) {
      FileChange edit = change(FileOperation::Edit, c.from, "the note's edited text");
      edit.description = "an edit";
      propose(fmt::format("edit{}", n), {edit});
      ASSERT_EQ(outcome(accept_proposal(*state, fmt::format("edit{}", n))), "ok");
    }
    const std::string id = fmt::format("move{}", n++);
    propose(id, {change(FileOperation::Move, c.from, std::nullopt, c.to)});
    ASSERT_EQ(outcome(accept_proposal(*state, id)), "ok");
    EXPECT_FALSE(fs::exists(root / c.from));
    EXPECT_EQ(versions_of(c.to), c.history);
    EXPECT_TRUE(versions_of(c.from).empty());
    EXPECT_FALSE(fs::exists(root / ".velna.nosync/versions" / c.from));
  }
}

// A file that is not text cannot be kept as a version: replacing it is refused.
TEST_F(Accepting, ReplacingWhatCannotBeKeptIsRefused) {
  write("bin.md", std::string("\xFF\xFE\x00", 3));
  propose("p4", {change(FileOperation::Create, "bin.md", "text")});
  EXPECT_EQ(outcome(accept_proposal(*state, "p4")), "Refusing to replace bin.md: its content cannot be kept as a version");
  EXPECT_EQ(read_file(root / "bin.md"), std::string("\xFF\xFE\x00", 3));
}

}  // namespace
}  // namespace velna

namespace velna {
namespace {

// Whether anything in the user's Trash holds an item of this name.
bool in_trash(const std::string& name) {
  const fs::path files = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash/files";
  if (!fs::exists(files)) return false;
  for (const auto& e : fs::directory_iterator(files)) {
    if (e.path().filename().string().starts_with(name)) return true;
  }
  return false;
}

// A deleted folder comes back out of the Trash with everything in it, a moved
// one comes home, and nothing the failed accept did stays in the history or
// the activity feed.
TEST_F(Accepting, FailedAcceptPutsFoldersBackAndLeavesNoHistory) {
  write("gone/a.md", "a in the folder");
  write("gone/deep/b.md", "b deeper");
  write("travel/t.md", "t travels");
  write("taken.md", "the text a create replaces");
  write("edited.md", "before the edit");
  write("real.md", "real");
  link("link.md", root / "real.md");
  propose("p5", {change(FileOperation::Delete, "gone"), change(FileOperation::Move, "travel", std::nullopt, "far/travel"),
                 change(FileOperation::Create, "taken.md", "new text"), change(FileOperation::Edit, "edited.md", "after"),
                 change(FileOperation::Edit, "link.md", "through a link")});
  const std::string answer = outcome(accept_proposal(*state, "p5"));
  EXPECT_TRUE(answer.starts_with("Proposal failed: Security: symlink detected at destination")) << answer;
  EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << answer;
  EXPECT_EQ(read_file(root / "gone/a.md"), "a in the folder");
  EXPECT_EQ(read_file(root / "gone/deep/b.md"), "b deeper");
  EXPECT_FALSE(in_trash("gone"));
  EXPECT_EQ(read_file(root / "travel/t.md"), "t travels");
  EXPECT_FALSE(fs::exists(root / "far"));
  EXPECT_EQ(read_file(root / "taken.md"), "the text a create replaces");
  EXPECT_EQ(read_file(root / "edited.md"), "before the edit");
  EXPECT_EQ(status_of("p5"), ProposalStatus::Pending);
  for (const auto* path : {"taken.md", "edited.md", "gone", "travel", "far/travel"}) {
    EXPECT_EQ(versions_of(path), std::vector<std::string>{}) << path;
  }
  auto feed = get_activity_feed(*state, std::nullopt);
  ASSERT_TRUE(feed.ok());
  EXPECT_TRUE(feed->empty()) << feed->size() << " events left";
  EXPECT_FALSE(fs::exists(root / ".velna_staging" / "p5"));
  EXPECT_TRUE(fs::is_empty(root / ".velna.nosync/journal"));
}

// Content that cannot be kept as a version is never replaced by a create or
// a move, which did not expect anything there; nor is a folder a move would
// replace.
TEST_F(Accepting, NothingIsReplacedThatCannotBeKept) {
  const std::string binary("\xFF\xFE\x00 bytes", 9);
  write("bin.md", binary);
  write("src.md", "source");
  fs::create_directories(root / "folder");
  struct Case {
    FileChange change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {change(FileOperation::Create, "bin.md", "text"), "Refusing to replace bin.md: its content cannot be kept as a version"},
      {change(FileOperation::Move, "src.md", std::nullopt, "bin.md"),
       "Refusing to replace bin.md: its content cannot be kept as a version"},
      {change(FileOperation::Move, "src.md", std::nullopt, "folder"),
       "Refusing to replace folder: its content cannot be kept as a version"},
  };
  for (const auto& c : cases) {
    propose("p6", {change(FileOperation::Create, "first.md", "first"), c.change});
    EXPECT_EQ(outcome(accept_proposal(*state, "p6")), c.message) << c.change.file_path;
    EXPECT_EQ(read_file(root / "bin.md"), binary);
    EXPECT_EQ(read_file(root / "src.md"), "source");
    EXPECT_TRUE(fs::is_directory(root / "folder"));
    EXPECT_FALSE(fs::exists(root / "first.md"));
    EXPECT_EQ(status_of("p6"), ProposalStatus::Pending);
  }
}

// A rollback puts each replaced file back by a rename over what the accept
// placed: between any two of its steps every path holds its old text or
// its new one, never nothing (it used to remove every placed file first and
// write the old ones back after, so a kill between left them absent).
TEST_F(Accepting, EveryPathHoldsItsOldOrNewTextBetweenTheStepsOfARollback) {
  const std::string binary("\xFF\xFE\x00 bytes", 9);
  std::map<std::string, std::pair<std::string, std::string>> texts;  // path: old, new
  std::vector<FileChange> changes;
  for (int i = 0; i < 6; ++i) {
    const std::string path = fmt::format("e{}.md", i);
    texts[path] = {fmt::format("old {}", i), fmt::format("new {}", i)};
    changes.push_back(change(FileOperation::Edit, path, texts[path].second));
  }
  texts["taken.md"] = {"the text a create replaces", "created over it"};
  changes.push_back(change(FileOperation::Create, "taken.md", "created over it"));
  texts["rollback-bin.md"] = {binary, "now text"};
  changes.push_back(change(FileOperation::Edit, "rollback-bin.md", "now text"));
  changes.push_back(change(FileOperation::Create, "new/sub/c0.md", "new file"));
  write("real.md", "real");
  link("link.md", root / "real.md");
  changes.push_back(change(FileOperation::Edit, "link.md", "through a link"));
  for (const auto& [path, old_new] : texts) write(path, old_new.first);
  propose("p11", changes);

  int steps = 0;
  set_put_back_step_hook([&] {
    ++steps;
    for (const auto& [path, old_new] : texts) {
      const fs::path p = root / path;
      ASSERT_TRUE(fs::exists(p)) << path << " is absent after step " << steps;
      const std::string now = read_file(p);
      EXPECT_TRUE(now == old_new.first || now == old_new.second) << path << " after step " << steps << ": " << now;
    }
    if (fs::exists(root / "new/sub/c0.md")) {
      EXPECT_EQ(read_file(root / "new/sub/c0.md"), "new file");
    }
  });
  const std::string answer = outcome(accept_proposal(*state, "p11"));
  set_put_back_step_hook({});
  EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << answer;
  EXPECT_GE(steps, 8);
  for (const auto& [path, old_new] : texts) EXPECT_EQ(read_file(root / path), old_new.first) << path;
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_FALSE(in_trash("rollback-bin.md"));
  for (const auto& e : fs::directory_iterator(root)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp.velna-"), std::string::npos) << "left " << e.path();
  }
}

// A move that replaced a file is undone so that the replaced file is never
// missing: its old text comes back in the same step as the mover leaves.
// The rollback's temp files are made in the staging folder, never beside
// the user's files.
TEST_F(Accepting, AFileAMoveReplacedIsNeverMissingWhileTheMoveIsUndone) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // made before the proposal
    std::string from, to;
  };
  const std::vector<Case> cases = {
      {"same folder", {}, "mover.md", "replaced.md"},
      {"into another folder", {"sub"}, "mover.md", "sub/replaced.md"},
      {"out of a folder", {"deep"}, "deep/mover.md", "replaced.md"},
  };
  write("real.md", "real");
  link("link.md", root / "real.md");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.folders) fs::create_directories(root / f);
    write(c.from, "the mover's text");
    write(c.to, "the replaced file's text");
    const std::string id = fmt::format("move{}", n++);
    // The last change fails (a link at its target), so the move is undone.
    propose(id, {change(FileOperation::Move, c.from, std::nullopt, c.to), change(FileOperation::Edit, "link.md", "x")});
    int steps = 0;
    set_put_back_step_hook([&] {
      ++steps;
      ASSERT_TRUE(fs::exists(root / c.to)) << c.to << " is missing after step " << steps;
      const std::string now = read_file(root / c.to);
      EXPECT_TRUE(now == "the replaced file's text" || now == "the mover's text") << now;
      if (fs::exists(root / c.from)) {
        EXPECT_EQ(read_file(root / c.from), "the mover's text");
      }
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        EXPECT_EQ(e.path().filename().string().find(".tmp.velna-"), std::string::npos) << "made " << e.path();
      }
    });
    const std::string answer = outcome(accept_proposal(*state, id));
    set_put_back_step_hook({});
    EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << answer;
    EXPECT_GE(steps, 1);
    EXPECT_EQ(read_file(root / c.from), "the mover's text");
    EXPECT_EQ(read_file(root / c.to), "the replaced file's text");
    fs::remove(root / c.from);
    fs::remove(root / c.to);
  }
}

// An edit of a file that is not text applies, and the old bytes go to the
// Trash first; when the accept fails they come back out of it.
TEST_F(Accepting, EditOfANonTextFileKeepsTheOldBytesInTheTrash) {
  const std::string binary("\xFF\xFE\x00 latin-1 caf\xE9", 16);
  write("bin.md", binary);
  write("real.md", "real");
  link("link.md", root / "real.md");
  propose("p9", {change(FileOperation::Edit, "bin.md", "now text"), change(FileOperation::Edit, "link.md", "x")});
  const std::string answer = outcome(accept_proposal(*state, "p9"));
  EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << answer;
  EXPECT_EQ(read_file(root / "bin.md"), binary);
  EXPECT_FALSE(in_trash("bin.md"));

  propose("p10", {change(FileOperation::Edit, "bin.md", "now text")});
  ASSERT_EQ(outcome(accept_proposal(*state, "p10")), "ok");
  EXPECT_EQ(read_file(root / "bin.md"), "now text");
  ASSERT_TRUE(in_trash("bin.md"));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(fs::path(std::getenv("XDG_DATA_HOME")) / "Trash/files")) {
    kept = kept || read_file(e.path()) == binary;
  }
  EXPECT_TRUE(kept) << "the old bytes are not in the Trash";
}

// The connector holding the proposals lock: the accept waits for it and
// then applies and saves the accepted status; a lock that stays past the
// wait refuses the accept before anything changes.
TEST_F(Accepting, WaitsForTheProposalsLockOrChangesNothing) {
  write("a.md", "A");
  propose("p7", {change(FileOperation::Edit, "a.md", "new A")});
  const fs::path lock = lock_path_for(root / ".velna_proposals.json");

  fs::create_directory(lock);
  std::thread connector([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    fs::remove(lock);
  });
  EXPECT_EQ(outcome(accept_proposal(*state, "p7")), "ok");
  connector.join();
  EXPECT_EQ(read_file(root / "a.md"), "new A");
  EXPECT_EQ(status_of("p7"), ProposalStatus::Accepted);
  EXPECT_EQ(outcome(accept_proposal(*state, "p7")), "Proposal is not pending");

  propose("p8", {change(FileOperation::Edit, "a.md", "newer A")});
  fs::create_directory(lock);
  const std::string answer = outcome(accept_proposal(*state, "p8"));
  EXPECT_TRUE(answer.starts_with("Timed out waiting for lock on ")) << answer;
  EXPECT_EQ(read_file(root / "a.md"), "new A");
  fs::remove(lock);
  EXPECT_EQ(status_of("p8"), ProposalStatus::Pending);
}

}  // namespace
}  // namespace velna

namespace velna {
namespace {

// Every file below a folder, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), folder).string()] = read_file(e.path());
  }
  return files;
}

// A folder of the project swapped again and again for a link to a folder
// outside it while proposals that change files in it are accepted: nothing
// outside the project ever changes, whatever the accepts answer.
TEST_F(Accepting, AFolderSwappedForALinkNeverTakesTheAcceptOutside) {
  write("notes/a.md", "a");
  write("notes/old.md", "old");
  testing::write_file(outside / "a.md", "outside a");
  testing::write_file(outside / "old.md", "outside old");
  const auto outside_before = files_below(outside);
  const fs::path notes = root / "notes", aside = root / "notes.real";

  // The swapper: a child process that keeps exchanging the folder and a link.
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    for (;;) {
      ::rename(notes.c_str(), aside.c_str());
      ::symlink(outside.c_str(), notes.c_str());
      ::usleep(200);
      ::unlink(notes.c_str());
      ::rename(aside.c_str(), notes.c_str());
      ::usleep(300);
    }
  }
  ASSERT_GT(swapper, 0);
  int applied = 0, refused = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string id = "swap" + std::to_string(round);
    propose(id, {change(FileOperation::Edit, "notes/a.md", "edited " + id),
                 change(FileOperation::Create, "notes/new" + std::to_string(round) + ".md", "new"),
                 change(FileOperation::Delete, "notes/old.md"),
                 change(FileOperation::Move, "notes/a.md", std::nullopt, "notes/moved.md")});
    if (accept_proposal(*state, id).ok()) {
      ++applied;
    } else {
      ++refused;
    }
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(files_below(outside), outside_before) << applied << " applied, " << refused << " refused";
  EXPECT_GT(refused, 0);
}

// The project's own files with their bytes, none of Velna's. Velna's own
// folders are not walked: a sweep may be deleting in them.
std::map<std::string, std::string> project_files(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it.depth() == 0 && it->path().filename().string().starts_with(".velna")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = read_file(it->path());
  }
  return files;
}

// A proposal over forty files, whose originals are read and kept side by
// side: edits (some originals sharing one text), creates (one over an
// existing file), a delete (to the Trash) and a move onto an existing file.
struct AcceptingMany : Accepting {
  static constexpr int kEdits = 30;
  static std::string edited(int i) { return "docs/e" + std::to_string(i) + ".md"; }
  static std::string original(int i) { return i % 6 == 0 ? "shared original\n" : "original " + std::to_string(i) + "\n"; }

  std::vector<FileChange> arrange() {
    std::vector<FileChange> changes;
    for (int i = 0; i < kEdits; ++i) {
      write(edited(i), original(i));
      changes.push_back(change(FileOperation::Edit, edited(i), "edited " + std::to_string(i) + "\n"));
    }
    for (int i = 0; i < 6; ++i) {
      changes.push_back(change(FileOperation::Create, "new/c" + std::to_string(i) + ".md", "created " + std::to_string(i)));
    }
    write("docs/taken.md", "mine");
    changes.push_back(change(FileOperation::Create, "docs/taken.md", "theirs"));
    write("many-old.md", "old text");
    changes.push_back(change(FileOperation::Delete, "many-old.md"));
    write("src.md", "source text");
    write("docs/dest.md", "destination text");
    changes.push_back(change(FileOperation::Move, "src.md", std::nullopt, "docs/dest.md"));
    return changes;
  }

  // Whether some version of the path holds the text, as its own or as the
  // text it replaced.
  bool kept_as_version(const std::string& path, const std::string& text) {
    auto list = get_file_versions(*state, path, std::nullopt);
    if (!list) return false;
    for (const auto& v : *list) {
      auto content = get_version_content(*state, path, v.version_id);
      auto before = get_version_before_content(*state, path, v.version_id);
      if ((content && *content == text) || (before && *before == text)) return true;
    }
    return false;
  }
};

TEST_F(AcceptingMany, EveryFileChangesAndEveryReplacedTextIsKept) {
  propose("many", arrange());
  ASSERT_EQ(outcome(accept_proposal(*state, "many")), "ok");
  EXPECT_EQ(status_of("many"), ProposalStatus::Accepted);
  for (int i = 0; i < kEdits; ++i) {
    EXPECT_EQ(read_file(root / edited(i)), "edited " + std::to_string(i) + "\n") << edited(i);
    EXPECT_TRUE(kept_as_version(edited(i), original(i))) << edited(i);
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(read_file(root / ("new/c" + std::to_string(i) + ".md")), "created " + std::to_string(i));
  }
  EXPECT_EQ(read_file(root / "docs/taken.md"), "theirs");
  EXPECT_TRUE(kept_as_version("docs/taken.md", "mine"));
  EXPECT_FALSE(fs::exists(root / "many-old.md"));
  EXPECT_TRUE(in_trash("many-old.md"));
  EXPECT_FALSE(fs::exists(root / "src.md"));
  EXPECT_EQ(read_file(root / "docs/dest.md"), "source text");
  EXPECT_TRUE(kept_as_version("docs/dest.md", "destination text"));
  EXPECT_FALSE(fs::exists(root / ".velna_staging" / "many"));
}

// The same proposal failing at its last change puts all forty files back
// and leaves none of them any history.
TEST_F(AcceptingMany, AFailureAtTheEndPutsAllFortyBack) {
  std::vector<FileChange> changes = arrange();
  write("real.md", "real");
  link("linked.md", root / "real.md");
  changes.push_back(change(FileOperation::Edit, "linked.md", "through a link"));
  propose("many", changes);
  const auto before = project_files(root);
  const std::string answer = outcome(accept_proposal(*state, "many"));
  EXPECT_TRUE(answer.starts_with("Proposal failed: ")) << answer;
  EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << answer;
  EXPECT_EQ(project_files(root), before);
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_EQ(status_of("many"), ProposalStatus::Pending);
  for (int i = 0; i < kEdits; ++i) EXPECT_EQ(versions_of(edited(i)), std::vector<std::string>{}) << edited(i);
  EXPECT_FALSE(in_trash("many-old.md"));
  for (const auto* path : {"docs/taken.md", "src.md", "docs/dest.md"}) {
    EXPECT_EQ(versions_of(path), std::vector<std::string>{}) << path;
  }
  EXPECT_FALSE(fs::exists(root / ".velna_staging" / "many"));
}

// A sweep of unused blobs may run in another thread or process at any time
// (the pruning after an earlier accept does, on a large store). The old
// bytes an accept keeps are named by no version yet: while the accept runs,
// only its record protects them, so the record must name them before they
// are stored. The texts have CR LF line ends: the versions keep them folded,
// so no version writes the kept bytes again. Each round fails at its last
// change and must put every file back.
TEST_F(Accepting, ASweepRunningBesideTheAcceptNeverTakesTheKeptOriginals) {
  std::vector<FileChange> changes;
  for (int i = 0; i < 50; ++i) {
    const std::string path = "docs/e" + std::to_string(i) + ".md";
    write(path, std::to_string(i) + "\r\n" + std::string(16 * 1024, 'x'));
    changes.push_back(change(FileOperation::Edit, path, "edited"));
  }
  write("real.md", "real");
  link("linked.md", root / "real.md");
  changes.push_back(change(FileOperation::Edit, "linked.md", "through a link"));
  const auto before = project_files(root);
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop) (void)remove_orphan_content(root);
  });
  for (int round = 0; round < 10 && !HasFailure(); ++round) {
    propose("many", changes);
    const std::string answer = outcome(accept_proposal(*state, "many"));
    EXPECT_TRUE(answer.ends_with("All changes have been rolled back.")) << "round " << round << ": " << answer;
    EXPECT_EQ(project_files(root), before) << "round " << round;
  }
  stop = true;
  sweeper.join();
}

}  // namespace
}  // namespace velna
