// Checkpoints: taking, comparing, restoring (one file, or through a restore
// proposal), pruning with its protections, and the restore log.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/checkpoint_file_restore.hpp"
#include "files/project_fixture.hpp"
#include "proposals/checkpoint_pruning.hpp"
#include "proposals/checkpoint_restore.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/checkpoint_take.hpp"
#include "proposals/restore_events.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;

struct Checkpoints : testing::ProjectFixture {
  Checkpoints() {
    with_lock(state->preferences, [](Preferences& p) { p.checkpoint_pruning.enabled = false; });
  }
  Checkpoint take(const std::string& trigger = "manual") {
    auto c = create_checkpoint(*state, trigger, std::nullopt);
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? *c : Checkpoint{};
  }
  fs::path dir() { return root / ".velna.nosync" / "checkpoints"; }
};

TEST_F(Checkpoints, TakeCompareAndListChanges) {
  write("a.md", "one\r\ntwo\r");
  write("sub/deep/z.markdown", "z");
  write("bad.md", "\xFF");
  write("notes.MD", "no");
  write(".drafts/d.md", "no");
  write("node_modules/m.md", "no");
  EXPECT_EQ(outcome(create_checkpoint(*state, "Manual", std::nullopt)), "Invalid trigger type: Manual");
  EXPECT_FALSE(fs::exists(dir() / "index.json"));

  const Checkpoint first = take();
  EXPECT_EQ(first.file_count, 2u);
  auto data = get_checkpoint_by_id(*state, first.id);
  ASSERT_TRUE(data.ok() && *data);
  EXPECT_EQ((*data)->file_states.at("a.md"), "one\ntwo\r");
  EXPECT_EQ((*data)->file_states.count("sub/deep/z.markdown"), 1u);

  auto diff = get_checkpoint_diff(*state, first.id);
  ASSERT_TRUE(diff.ok());
  ASSERT_EQ(diff->size(), 2u);
  EXPECT_EQ((*diff)[0].file_path, "a.md");
  EXPECT_EQ((*diff)[0].status, CheckpointDiffStatus::Created);

  auto none = get_uncheckpointed_changes(*state);
  ASSERT_TRUE(none.ok() && *none);
  EXPECT_TRUE((*none)->files_modified.empty() && (*none)->files_created.empty() && (*none)->files_deleted.empty());

  write("a.md", "one\ntwo\r");  // only the line ends differ: not a change
  write("a.md", "changed");
  write("new.md", "new");
  fs::remove(root / "sub/deep/z.markdown");
  auto changes = get_uncheckpointed_changes(*state);
  ASSERT_TRUE(changes.ok() && *changes);
  EXPECT_EQ((*changes)->files_modified, std::vector<std::string>{"a.md"});
  EXPECT_EQ((*changes)->files_created, std::vector<std::string>{"new.md"});
  EXPECT_EQ((*changes)->files_deleted, std::vector<std::string>{"sub/deep/z.markdown"});
  EXPECT_EQ((*changes)->since_checkpoint_id, first.id);
  EXPECT_TRUE((*changes)->since_timestamp.ends_with("+00:00"));

  const Checkpoint second = take("pre_accept");
  auto index = load_checkpoint_index(*state);
  ASSERT_EQ(index->checkpoints.size(), 2u);
  EXPECT_EQ(index->checkpoints[0].id, second.id);
  EXPECT_EQ(index->baseline_checkpoint_id, second.id);
  auto between = get_checkpoint_diff(*state, second.id);
  ASSERT_EQ(between->size(), 3u);
  EXPECT_EQ((*between)[0].status, CheckpointDiffStatus::Modified);
  EXPECT_EQ((*between)[1].status, CheckpointDiffStatus::Created);
  EXPECT_EQ((*between)[2].status, CheckpointDiffStatus::Deleted);
  EXPECT_EQ(outcome(get_checkpoint_diff(*state, "../x")), "Checkpoint not found");
}

// Compare by name: against the disk (line ends aside, a text of the same
// length still compared, an unreadable file left out, a new file not the
// checkpoint's business) and against the checkpoint before, where the names
// are exactly those of the full diff; one text is then read on its own.
TEST_F(Checkpoints, ChangesByNameAndOneTextAtATime) {
  write("a.md", "A");
  write("crlf.md", "one\ntwo");
  write("gone.md", "G");
  write("same-size.md", "same");
  write("unreadable.md", "E");
  write("kept.md", "K");
  const Checkpoint first = take();
  write("a.md", "A changed");
  write("crlf.md", "one\r\ntwo");
  fs::remove(root / "gone.md");
  write("same-size.md", "SAME");
  write("unreadable.md", "\xFF");
  write("new.md", "new");

  auto on_disk = get_checkpoint_changes(*state, first.id, CheckpointComparison::Disk);
  ASSERT_TRUE(on_disk.ok()) << on_disk.error();
  EXPECT_EQ(*on_disk, (std::vector<CheckpointChange>{{"a.md", CheckpointDiffStatus::Modified},
                                                     {"gone.md", CheckpointDiffStatus::Deleted},
                                                     {"same-size.md", CheckpointDiffStatus::Modified}}));

  const Checkpoint second = take();
  for (const auto& id : {first.id, second.id}) {
    auto full = get_checkpoint_diff(*state, id);
    auto names = get_checkpoint_changes(*state, id, CheckpointComparison::Previous);
    ASSERT_TRUE(full.ok() && names.ok());
    std::vector<CheckpointChange> expected;
    for (const auto& e : *full) expected.push_back({e.file_path, e.status});
    EXPECT_EQ(*names, expected) << id;
    EXPECT_FALSE(names->empty()) << id;
  }

  EXPECT_EQ(get_checkpoint_file_text(*state, first.id, "a.md").value(), std::optional<std::string>("A"));
  EXPECT_EQ(get_checkpoint_file_text(*state, second.id, "a.md").value(), std::optional<std::string>("A changed"));
  EXPECT_EQ(get_checkpoint_file_text(*state, first.id, "new.md").value(), std::nullopt);
  EXPECT_EQ(outcome(get_checkpoint_file_text(*state, "../x", "a.md")), "Checkpoint not found");
  EXPECT_EQ(outcome(get_checkpoint_changes(*state, "nope", CheckpointComparison::Disk)), "Checkpoint not found");
  EXPECT_EQ(outcome(get_checkpoint_changes(*state, "nope", CheckpointComparison::Previous)), "Checkpoint not found");
}

// The restore proposal lists what differs, never a file it could not read;
// a single file comes back directly; paths out of the project are refused.
TEST_F(Checkpoints, RestoreFilesAndProposals) {
  write("a.md", "A");
  write("b.md", "B");
  write("c.md", "C");
  const Checkpoint cp = take();
  write("a.md", "A changed");
  write("b.md", "\xFF binary now");
  fs::remove(root / "c.md");
  write("extra.md", "later");

  auto proposal = restore_to_checkpoint(*state, cp.id);
  ASSERT_TRUE(proposal.ok()) << proposal.error();
  std::map<std::string, std::string> olds;
  for (const auto& c : proposal->changes) olds[c.file_path] = c.old_content.value_or("?");
  EXPECT_EQ(olds, (std::map<std::string, std::string>{{"a.md", "A changed"}, {"c.md", ""}}));
  EXPECT_EQ(proposal->source.identifier, "restore");
  EXPECT_NE(read_file(root / ".velna_proposals.json").find(proposal->id), std::string::npos);

  ASSERT_EQ(outcome(restore_file_from_checkpoint(*state, cp.id, "c.md")), "ok");
  EXPECT_EQ(read_file(root / "c.md"), "C");
  // (A file the checkpoint lacks goes to the Trash: see the end-to-end test.)
  EXPECT_EQ(outcome(restore_file_from_checkpoint(*state, cp.id, "never.md")), "File doesn't exist and wasn't in checkpoint");
  for (const std::string bad : {"../a.md", "/etc/passwd", ".velna_proposals.json"}) {
    EXPECT_NE(outcome(restore_file_from_checkpoint(*state, cp.id, bad)), "ok") << bad;
  }
  EXPECT_EQ(outcome(restore_file_from_checkpoint(*state, "nope", "a.md")), "Checkpoint not found");

  write("a.md", "A");
  write("b.md", "B");
  EXPECT_EQ(outcome(restore_to_checkpoint(*state, cp.id)), "No changes needed - already at this checkpoint state");
}

// Putting one file back never loses what it holds now: its text goes into
// its history first (once), and bytes no version can hold stay on disk.
TEST_F(Checkpoints, RestoringAFileKeepsItsCurrentText) {
  write("a.md", "at the checkpoint");
  write("b.md", "B");
  const Checkpoint cp = take();
  write("a.md", "work since the checkpoint");
  write("b.md", "\xFF not text");

  ASSERT_EQ(outcome(restore_file_from_checkpoint(*state, cp.id, "a.md")), "ok");
  EXPECT_EQ(read_file(root / "a.md"), "at the checkpoint");
  auto history = load_version_index(root, "a.md");
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->versions.size(), 1u);
  EXPECT_EQ(read_content(root, history->versions[0].content_hash).value(), "work since the checkpoint");

  // Again: the text now is the checkpoint's, not yet in the history, and is kept too.
  write("a.md", "more work");
  ASSERT_EQ(outcome(restore_file_from_checkpoint(*state, cp.id, "a.md")), "ok");
  ASSERT_EQ(outcome(restore_file_from_checkpoint(*state, cp.id, "a.md")), "ok");
  history = load_version_index(root, "a.md");
  ASSERT_EQ(history->versions.size(), 3u);  // more work, then the checkpoint's text once
  EXPECT_EQ(read_content(root, history->versions[1].content_hash).value(), "more work");

  EXPECT_EQ(outcome(restore_file_from_checkpoint(*state, cp.id, "b.md")),
            "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(root / "b.md"), "\xFF not text");
}

// Oldest unprotected checkpoints go first, by age or while over the size
// limit; the newest few and the baseline stay.
TEST_F(Checkpoints, PruningOrderAndProtections) {
  write("big.md", std::string(300 * 1024, 'x'));
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(take().id);  // ids[5] is the newest
  CheckpointPruningSettings settings{true, 1, 5, 2};
  auto pruned = prune_checkpoints(*state, settings);
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  EXPECT_EQ(pruned->deleted_ids, (std::vector<std::string>{ids[0], ids[1], ids[2]}));
  EXPECT_EQ(pruned->remaining_count, 3u);
  EXPECT_FALSE(pruned->warning);

  // Old by age: make the two oldest remaining six days old.
  auto index = *load_checkpoint_index(*state);
  index.checkpoints[2].timestamp.seconds -= 6 * 86'400;
  ASSERT_TRUE(save_checkpoint_index(*state, index).ok());
  settings.max_size_mb = 50;
  pruned = prune_checkpoints(*state, settings);
  EXPECT_EQ(pruned->deleted_ids, std::vector<std::string>{ids[3]});

  settings = {true, 0, 5, 0};  // nothing may stay but the baseline
  pruned = prune_checkpoints(*state, settings);
  EXPECT_EQ(pruned->deleted_ids, std::vector<std::string>{ids[4]});
  EXPECT_TRUE(pruned->warning && pruned->warning->starts_with("Checkpoint storage (0.3 MB) exceeds limit (0 MB)")) << *pruned->warning;
  EXPECT_EQ(*get_baseline_checkpoint_id(*state), ids[5]);
  EXPECT_TRUE(fs::exists(dir() / (ids[5] + ".json")));
}

// A deletion that fails part-way leaves an index that names only files
// that are still there.
TEST_F(Checkpoints, FailedDeleteLeavesAConsistentIndex) {
  write("a.md", "a");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(take().id);
  const fs::path stuck = dir() / (ids[1] + ".json");
  if (std::system(("chattr +i '" + stuck.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "files cannot be made immutable on this file system";
  }
  auto pruned = prune_checkpoints(*state, CheckpointPruningSettings{true, 0, 5, 0});
  (void)std::system(("chattr -i '" + stuck.string() + "'").c_str());
  ASSERT_FALSE(pruned.ok());
  EXPECT_TRUE(pruned.error().starts_with("Failed to delete checkpoint " + ids[1] + ": ")) << pruned.error();
  const auto index = *load_checkpoint_index(*state);
  ASSERT_EQ(index.checkpoints.size(), 3u);
  for (const auto& c : index.checkpoints) EXPECT_TRUE(fs::exists(dir() / (c.id + ".json"))) << c.id;

  auto stats = get_checkpoint_stats(*state);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->total_count, 3u);
  EXPECT_TRUE(stats->newest_timestamp && stats->newest_timestamp->ends_with("+00:00"));
}

TEST_F(Checkpoints, RestoreLog) {
  write("a.md", "a");
  const Checkpoint cp = take();
  EXPECT_TRUE(get_restore_events(*state)->empty());
  EXPECT_EQ(outcome(log_restore_event(*state, "abc", {})), "Checkpoint not found");
  auto first = log_restore_event(*state, cp.id, {"a.md", "a.md"});
  auto second = log_restore_event(*state, cp.id, {});
  ASSERT_TRUE(first.ok() && second.ok());
  auto events = get_restore_events(*state);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].id, second->id);
  EXPECT_EQ((*events)[1].files_restored, (std::vector<std::string>{"a.md", "a.md"}));
  EXPECT_EQ((*events)[1].checkpoint_timestamp, cp.timestamp);

  testing::write_file(root / ".velna.nosync" / "restore_events.json", "{bad");
  EXPECT_TRUE(outcome(log_restore_event(*state, cp.id, {})).starts_with("Failed to parse restore events: "));
  EXPECT_EQ(read_file(root / ".velna.nosync" / "restore_events.json"), "{bad");
}

}  // namespace
}  // namespace velna
