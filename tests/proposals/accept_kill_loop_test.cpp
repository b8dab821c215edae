// An accept killed at random moments: a child process accepts a proposal of
// creates, edits, deletes (a file and a folder) and moves (one onto an
// existing file) through the real dispatcher and is killed with SIGKILL; the
// project is then opened again, as the window would. Every time, the
// proposal must be wholly applied and accepted, its old texts kept in the
// history, or wholly undone and still pending, with no trace of the accept
// left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "command_child.hpp"
#include "commands/dispatcher.hpp"
#include "commands/interrupted_changes.hpp"
#include "proposals/proposals_file.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"
#include "state/atomic_store.hpp"
#include "proposals/proposal_operations.hpp"
#include "state/change_journal.hpp"
#include "support/temp_dir.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"
#include "support/file_changes.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = testing::kill_rounds(120);

using Files = std::map<std::string, std::string>;  // every visible file: path to bytes

const Files kBefore = {
    {"notes/a.md", "# A\r\nthe old text of a\r\n"},
    {"notes/b.md", "the old text of b\n"},
    {"bin.dat", std::string("\x00\xFF\xFE not text", 13)},
    {"dir/x.md", "x in the folder\n"},
    {"dir/sub/y.md", "y deeper in the folder\n"},
    {"m.md", "the moving text\n"},
    {"src2.md", "the second source\n"},
    {"over.md", "the text a move replaces\n"},
    {"keep.md", "untouched\n"},
};

const Files kAfter = {
    {"notes/a.md", "# A\nthe new text of a\n"},
    {"notes/b.md", "the new text of b\n"},
    {"new/deep/c.md", "a new file\n"},
    {"moved/m.md", "the moving text\n"},
    {"over.md", "the second source\n"},
    {"keep.md", "untouched\n"},
    {"fresh.md", "fresh\n"},
};

// The texts the accept replaces, which its history must keep once it is accepted.
const Files kKeptInHistory = {
    {"notes/a.md", "# A\r\nthe old text of a\r\n"},
    {"notes/b.md", "the old text of b\n"},
    {"over.md", "the text a move replaces\n"},
};

using testing::change;

Proposal the_proposal() {
  Proposal p;
  p.id = "p1";
  p.description = "many changes";
  p.timestamp = utc_now();
  p.changes = {change(FileOperation::Edit, "notes/a.md", kAfter.at("notes/a.md")),
               change(FileOperation::Create, "new/deep/c.md", kAfter.at("new/deep/c.md")),
               change(FileOperation::Delete, "bin.dat"),
               change(FileOperation::Edit, "notes/b.md", kAfter.at("notes/b.md")),
               change(FileOperation::Delete, "dir"),
               change(FileOperation::Move, "m.md", std::nullopt, "moved/m.md"),
               change(FileOperation::Move, "src2.md", std::nullopt, "over.md"),
               change(FileOperation::Create, "fresh.md", kAfter.at("fresh.md"))};
  return p;
}

void make_project(const fs::path& root) {
  for (const auto& [path, bytes] : kBefore) {
    fs::create_directories((root / path).parent_path());
    testing::write_file(root / path, bytes);
  }
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(root.string()));
  ASSERT_TRUE(update_proposals(*state, [](ProposalsState& set) -> Result<ProposalsChange> {
                set.proposals["p1"] = the_proposal();
                return ProposalsChange::Save;
              }).ok());
}

// Every file outside the hidden entries of the root (the project's own data).
Files visible_files(const fs::path& root) {
  Files files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it.depth() == 0 && name.starts_with(".")) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = testing::read_file(it->path());
  }
  return files;
}

// Names of temp files anywhere in the project, the data folder included.
std::vector<std::string> temp_files(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

CommandReply invoke(AppState& state, const std::string& name, json::Value args) {
  AppHandle app{nullptr, {}};
  CommandHost host{state, app};
  CommandReply reply;
  CommandInvoke inv{name, {}, [&](CommandReply r) { reply = std::move(r); }};
  inv.payload.value = std::move(args);
  EXPECT_TRUE(invoke_handler(host, inv));
  return reply;
}

// The child accepts the proposal through the dispatcher.
std::chrono::microseconds run_child(const fs::path& root, std::optional<std::chrono::microseconds> delay) {
  return testing::run_command_child(root, "accept_proposal", json::Value{{"id", "p1"}}, delay);
}

// Whether some version of the file keeps the text (as it was, or before a change).
bool history_keeps(const fs::path& root, const std::string& path, const std::string& text) {
  auto index = load_version_index(root, path);
  if (!index) return false;
  const std::string hash = compute_content_hash(text);
  for (const auto& v : index->versions) {
    if (v.content_hash == hash || v.before_content_hash == hash) return read_content(root, hash).ok();
  }
  return false;
}

struct Tally {
  int accepted = 0, undone = 0, untouched = 0, left_locks = 0;
};

// After the reopening: applied and accepted, or undone and pending, and no
// trace either way.
void check_after_reopen(const fs::path& root, Tally& tally) {
  auto state = new_app_state();
  const CommandReply opened = invoke(*state, "set_root_path", json::Value{{"path", root.string()}});
  ASSERT_NE(opened.kind, CommandReply::Kind::Error) << opened.body;
  if (fs::exists(root / ".velna.nosync/journal") && !fs::is_empty(root / ".velna.nosync/journal")) {
    testing::age_carry_over_locks(root);
    const CommandReply again = invoke(*state, "set_root_path", json::Value{{"path", root.string()}});
    ASSERT_NE(again.kind, CommandReply::Kind::Error) << again.body;
  }
  (void)reload_proposals(*state);
  const auto status = with_lock(state->proposals, [](const ProposalsState& s) { return s.proposals.at("p1").status; });
  const Files now = visible_files(root);
  const auto events = load_activity_feed(root).events;
  auto count_events = [&](ActivityType type) {
    return std::count_if(events.begin(), events.end(), [&](const ActivityEvent& e) { return e.activity_type == type; });
  };
  if (status == ProposalStatus::Accepted) {
    ++tally.accepted;
    EXPECT_EQ(now, kAfter);
    for (const auto& [path, text] : kKeptInHistory) EXPECT_TRUE(history_keeps(root, path, text)) << path;
    EXPECT_EQ(count_events(ActivityType::ProposalAccepted), 1);
  } else {
    ASSERT_EQ(status, ProposalStatus::Pending);
    EXPECT_EQ(now, kBefore) << "a pending proposal left the project changed";
    EXPECT_EQ(count_events(ActivityType::ProposalAccepted), 0);
    EXPECT_EQ(count_events(ActivityType::VersionCreated), 0) << "an undone accept left its events";
    for (const auto& [path, text] : kBefore) {
      auto index = load_version_index(root, path);
      ASSERT_TRUE(index.ok());
      EXPECT_TRUE(index->versions.empty()) << "an undone accept left a version of " << path;
    }
    if (count_events(ActivityType::FileRestored) > 0) {
      ++tally.undone;
    } else {
      ++tally.untouched;
    }
  }
  // The opening's background work (the graph's save, the sweep) ends first.
  EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  // The graph's index is saved by a background job that the kill may cut
  // short after the accept has ended, when no record names the writer: its
  // temp file goes with the sweep of old temp files, as time would have it.
  bool aged = false;
  for (const auto& temp : temp_files(root)) {
    if (fs::path(temp).filename().string().starts_with("graph_index.json.tmp.")) {
      testing::set_age_seconds(temp, 120);
      aged = true;
    }
  }
  if (aged) {
    const CommandReply again = invoke(*state, "set_root_path", json::Value{{"path", root.string()}});
    ASSERT_NE(again.kind, CommandReply::Kind::Error) << again.body;
    EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  }
  EXPECT_FALSE(fs::exists(root / ".velna_staging" / "p1"));
  EXPECT_TRUE(!fs::exists((root / ".velna.nosync/journal")) || fs::is_empty((root / ".velna.nosync/journal")));
  EXPECT_EQ(temp_files(root), std::vector<std::string>{});
  // A kill between taking the proposals lock and writing the intent record
  // leaves the lock, which the lock protocol clears once it is 15 s old.
  if (fs::exists(lock_path_for(root / kProposalsFileName))) ++tally.left_locks;
}

TEST(AcceptKillLoop, EveryProposalIsWhollyAppliedOrWhollyUndone) {
  testing::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
  testing::TempDir base;

  // How long an accept takes here, uninterrupted.
  const fs::path first = base.path() / "first";
  make_project(first);
  const auto duration = run_child(first, std::nullopt);
  Tally unused;
  check_after_reopen(first, unused);
  ASSERT_EQ(unused.accepted, 1);
  fs::remove_all(first);

  std::mt19937 random(20260611);
  std::uniform_int_distribution<long> delay_us(0, duration.count() * 5 / 4);
  Tally tally;
  for (int kill = 0; kill < kKills && !::testing::Test::HasFailure(); ++kill) {
    const fs::path root = base.path() / ("p" + std::to_string(kill));
    make_project(root);
    run_child(root, std::chrono::microseconds(delay_us(random)));
    check_after_reopen(root, tally);
    fs::remove_all(root);
  }
  std::cerr << "accepted " << tally.accepted << ", undone " << tally.undone << ", untouched " << tally.untouched
            << ", locks left " << tally.left_locks << " (an accept takes " << duration.count() << " us)\n";
  // The kills must have met the accept at work, both before and after its
  // commit (how many of each depends on the machine's load, not asserted).
  EXPECT_GT(tally.undone, 0);
  EXPECT_GT(tally.accepted, 0);
}


// An accept whose last change fails is rolled back; a kill between any two
// steps of that rollback leaves every path its old text or its new one (a
// rollback used to remove every placed file before writing the old ones
// back), and the next opening finishes putting the old ones back.
TEST(AcceptKillLoop, ARollbackKilledBetweenAnyTwoStepsLeavesNoPathEmpty) {
  testing::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
  testing::TempDir base;
  std::map<std::string, std::pair<std::string, std::string>> texts;  // path: old, new
  std::vector<FileChange> changes;
  for (int i = 0; i < 6; ++i) {
    const std::string path = "e" + std::to_string(i) + ".md";
    texts[path] = {"old " + path, "new " + path};
    changes.push_back(change(FileOperation::Edit, path, texts[path].second));
  }
  texts["taken.md"] = {"the text a create replaces", "created over it"};
  changes.push_back(change(FileOperation::Create, "taken.md", "created over it"));
  changes.push_back(change(FileOperation::Create, "new/sub/c0.md", "new file"));
  changes.push_back(change(FileOperation::Edit, "link.md", "through a link"));  // refused: the rollback runs

  int finished_at = 0;
  for (int kill_at = 1; finished_at == 0 && kill_at < 40 && !::testing::Test::HasFailure(); ++kill_at) {
    SCOPED_TRACE(kill_at);
    const fs::path root = base.path() / ("k" + std::to_string(kill_at));
    fs::create_directories(root);
    for (const auto& [path, old_new] : texts) testing::write_file(root / path, old_new.first);
    testing::write_file(root / "real.md", "real");
    fs::create_symlink(root / "real.md", root / "link.md");
    {
      auto state = new_app_state();
      set_locked(state->root_path, std::optional<std::string>(root.string()));
      ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
                    Proposal p;
                    p.id = "p1";
                    p.description = "fails at its end";
                    p.timestamp = utc_now();
                    p.changes = changes;
                    set.proposals["p1"] = p;
                    return ProposalsChange::Save;
                  }).ok());
    }
    // The child inherits the hook: it kills itself after that step.
    int steps = 0;
    set_put_back_step_hook([&steps, kill_at] {
      if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
    });
    const pid_t child = testing::start_command_child(root, "accept_proposal", json::Value{{"id", "p1"}});
    set_put_back_step_hook({});
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) finished_at = kill_at;
    for (const auto& [path, old_new] : texts) {
      ASSERT_TRUE(fs::exists(root / path)) << path << " is absent";
      const std::string now = testing::read_file(root / path);
      EXPECT_TRUE(now == old_new.first || now == old_new.second) << path << ": " << now;
    }
    auto state = new_app_state();
    const CommandReply opened = invoke(*state, "set_root_path", json::Value{{"path", root.string()}});
    ASSERT_NE(opened.kind, CommandReply::Kind::Error) << opened.body;
    for (const auto& [path, old_new] : texts) EXPECT_EQ(testing::read_file(root / path), old_new.first) << path;
    EXPECT_FALSE(fs::exists(root / "new"));
    (void)reload_proposals(*state);
    EXPECT_TRUE(with_lock(state->proposals, [](const ProposalsState& s) { return s.proposals.at("p1").status; }) ==
              ProposalStatus::Pending);
    EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  }
  // Killed after each step in turn, then one run that ended by itself.
  EXPECT_GE(finished_at, 8);
}

// The accept rewrites its record while its staging folder holds the staged
// texts. A child rewrites such a record over and over and is killed at
// random: the record found afterwards is always whole, so the opening that
// follows removes the staging folder with the record. (A record cut short
// reads as a change that had not begun, whose staging nobody names.)
TEST(AcceptKillLoop, ARecordKilledWhileRewrittenIsWholeAndTakesItsStagingAlong) {
  testing::TempDir base;
  std::mt19937 random(20261215);
  std::uniform_int_distribution<long> delay_us(0, 3000);
  for (int kill = 0; kill < 40 && !::testing::Test::HasFailure(); ++kill) {
    const fs::path root = base.path() / ("r" + std::to_string(kill));
    fs::create_directories(root / ".velna_staging/p1");
    testing::write_file(root / ".velna_staging/p1/0.staged", "staged text");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      auto dir = open_project_dir(root);
      if (!dir) ::_exit(2);
      auto entry = open_journal_entry(*dir);
      if (!entry) ::_exit(2);
      IntentRecord record;
      record.owner_pid = ::getpid();
      record.proposal_id = record.staging = "p1";
      record.originals.resize(60);
      for (int i = 0; i < 60; ++i) record.originals[i].path = "notes/n" + std::to_string(i) + ".md";
      if (!write_journal_entry(*entry, record, false)) ::_exit(2);
      if (::write(ready[1], "r", 1) != 1) ::_exit(2);
      for (int round = 0;; ++round) {
        record.originals[round % 60].path += "x";
        (void)write_journal_entry(*entry, record, false);
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    auto dir = open_project_dir(root);
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(journaled_changes(*dir).size(), 1u) << "the record was cut short by the kill " << kill;
    auto state = new_app_state();
    set_locked(state->root_path, std::optional<std::string>(root.string()));
    (void)recover_interrupted_changes(*state);
    EXPECT_FALSE(fs::exists(root / ".velna_staging/p1"));
    EXPECT_TRUE(fs::is_empty(root / ".velna.nosync/journal"));
    EXPECT_EQ(temp_files(root), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velna
