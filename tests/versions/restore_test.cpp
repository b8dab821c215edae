// Restores through the command bodies: descriptions, work never lost, the
// document written atomically inside the project or not at all.
#include "versions/version_restore.hpp"

#include <gtest/gtest.h>

#include "commands/version_bodies.hpp"
#include "files/project_fixture.hpp"
#include "version_fixture.hpp"
#include "versions/activity_feed.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;

// Checks how a restore names itself and what it does to the document, the history and the activity
// feed. The description test calls its function directly under a time zone far from UTC; the
// others go through the command bodies with the fixture's shared state. A restore first keeps a
// document that differs from the newest version, then writes the old text and adds a record and an
// event. When a path is refused or the write fails, the tests look at the disk and the history to
// see that nothing was changed.
TEST(RestoreDescription, OnePrefixIsDroppedAndTimesAreUtc) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  struct Case {
    std::optional<std::string> description;
    std::string when;
    std::string plain, before;
  };
  // The prefix match is case sensitive and the longer "Restored to before proposal from " must go
  // as a whole, leaving "X". An empty description counts as a description, so the time is used
  // only when there is none. Midnight and noon are both written as 12, and minutes keep two digits
  // while hours do not.
  const std::vector<Case> cases = {
      {"Draft for review", "2024-01-01T00:00:00Z", "Restored: Draft for review", "Restored to before: Draft for review"},
      {"Restored: Draft for review", "2024-01-01T00:00:00Z", "Restored: Draft for review",
       "Restored to before: Draft for review"},
      {"Restored from Mar 05 at 3:07 PM", "2024-01-01T00:00:00Z", "Restored: Mar 05 at 3:07 PM",
       "Restored to before: Mar 05 at 3:07 PM"},
      {"Restored to before proposal from X", "2024-01-01T00:00:00Z", "Restored: X", "Restored to before: X"},
      {"restored: x", "2024-01-01T00:00:00Z", "Restored: restored: x", "Restored to before: restored: x"},
      {"", "2024-01-01T00:00:00Z", "Restored: ", "Restored to before: "},
      {"Restored: ", "2024-01-01T00:00:00Z", "Restored: ", "Restored to before: "},
      {std::nullopt, "2024-03-05T15:07:09Z", "Restored from Mar 05 at 3:07 PM",
       "Restored to before proposal from Mar 05 at 3:07 PM"},
      {std::nullopt, "2023-11-20T09:05:00Z", "Restored from Nov 20 at 9:05 AM",
       "Restored to before proposal from Nov 20 at 9:05 AM"},
      {std::nullopt, "2023-11-20T00:00:00Z", "Restored from Nov 20 at 12:00 AM",
       "Restored to before proposal from Nov 20 at 12:00 AM"},
      {std::nullopt, "2023-11-20T12:00:00Z", "Restored from Nov 20 at 12:00 PM",
       "Restored to before proposal from Nov 20 at 12:00 PM"},
  };
  // Tokyo is nine hours ahead, so formatting 15:07 UTC in local time would give Mar 06 at 12:07 AM
  // and fail the comparison.
  for (const auto& c : cases) {
    FileVersion v = testing::version_at("v", c.when);
    v.description = c.description;
    EXPECT_EQ(restore_description(v, false), c.plain);
    EXPECT_EQ(restore_description(v, true), c.before);
  }
}

struct Restoring : testing::ProjectFixture {
  // Writes the document first and then versions it through the command, which takes the path and
  // not the text. Afterwards the document and the newest version agree, and a test that wants
  // unsaved work has to call write on its own.
  FileVersion save(const std::string& path, const std::string& text, std::optional<std::string> description = {}) {
    write(path, text);
    auto v = create_file_version(*state, path, "direct_edit", description);
    EXPECT_TRUE(v.ok()) << v.error();
    return *v;
  }
  std::vector<FileVersion> history(const std::string& path) { return load_version_index(root, path)->versions; }
};

TEST_F(Restoring, ARestoreKeepsUnsavedWorkFirst) {
  const auto first = save("a.md", "first\r\n", "Draft");
  save("a.md", "second");
  // Changes the document without a version, so this text exists nowhere else when the restore is
  // about to overwrite it.
  write("a.md", "unsaved work");

  auto restored = restore_file_to_version(*state, "a.md", first.version_id);
  ASSERT_TRUE(restored.ok()) << restored.error();
  // The text was saved as "first\r\n" but comes back with "\n", because the restore writes the
  // stored, normalized content.
  EXPECT_EQ(read_file(root / "a.md"), "first\n");
  EXPECT_EQ(restored->description, "Restored: Draft");
  EXPECT_EQ(restored->trigger, VersionTrigger::Restore);
  const auto h = history("a.md");
  // Two saves, the kept unsaved work and the restore make four. From the newest they are the
  // restore, "unsaved work", "second" and "first", so h[1] is the kept text and also the parent of
  // the restore.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(*read_version_content(root, "a.md", h[1].version_id), "unsaved work");
  EXPECT_EQ(restored->parent_version, h[1].version_id);
  const auto event = load_activity_feed(root).events.front();
  EXPECT_EQ(event.activity_type, ActivityType::FileRestored);
  EXPECT_EQ(event.description, "Restored a.md to version " + first.version_id);
  EXPECT_EQ(event.version_id, restored->version_id);

  // The document already is the newest version: nothing extra is kept.
  ASSERT_TRUE(restore_file_to_version(*state, "a.md", h[2].version_id).ok());
  // The document still held "first\n", equal to the newest record, so only the restore itself is
  // added and the count goes from 4 to 5, not 6.
  EXPECT_EQ(history("a.md").size(), 5u);
  EXPECT_EQ(read_file(root / "a.md"), "second");
}

TEST_F(Restoring, BeforeContentOfAProposalVersion) {
  write("a.md", "after");
  // Recorded directly in the store because the save helper has no way to give a before text. The
  // document already says "after", so it matches this version.
  auto v = create_version_with_before(root, "a.md", "before", "after", VersionSourceAi{"x", "Claude"}, std::nullopt, "p1");
  ASSERT_TRUE(v.ok());
  const auto plain = save("a.md", "after");
  EXPECT_EQ(*get_version_before_content(*state, "a.md", v->version_id), "before");
  // A version without before content is a successful answer holding nothing, hence the comparison
  // with nullopt after unwrapping. Only the attempt to restore it, just below, is an error.
  EXPECT_EQ(*get_version_before_content(*state, "a.md", plain.version_id), std::nullopt);
  EXPECT_EQ(restore_file_to_version_before(*state, "a.md", plain.version_id).error(),
            "This version doesn't have before content (not a proposal snapshot)");
  auto restored = restore_file_to_version_before(*state, "a.md", v->version_id);
  ASSERT_TRUE(restored.ok());
  // The version has no description, so the name falls back to its time. That is the moment of the
  // test run, which leaves only the fixed start to compare.
  EXPECT_TRUE(restored->description->starts_with("Restored to before proposal from "));
  EXPECT_EQ(read_file(root / "a.md"), "before");
  EXPECT_EQ(restore_file_to_version(*state, "a.md", "nope").error(), "Version not found: nope");
}

TEST_F(Restoring, AFailedWriteLeavesNoRestoreBehind) {
  const auto v = save("gone/a.md", "text");
  // Removing the folder makes the write fail while the history, kept apart from the document,
  // still has the version to restore.
  fs::remove_all(root / "gone");
  auto restored = restore_file_to_version(*state, "gone/a.md", v.version_id);
  ASSERT_FALSE(restored.ok());
  EXPECT_TRUE(restored.error().starts_with("Failed to write restored content: ")) << restored.error();
  // The one record and the one event are those of the save, so a failed write must leave neither a
  // restore record nor its event. The missing folder must not be created again either.
  EXPECT_EQ(history("gone/a.md").size(), 1u);
  EXPECT_EQ(load_activity_feed(root).events.size(), 1u);  // only the save
  EXPECT_FALSE(fs::exists(root / "gone"));
}

TEST_F(Restoring, PathsOutsideTheProjectOrOfTheAppAreRefused) {
  const auto v = save("a.md", "inside");
  testing::put(outside / "secret.md", "outside");
  link("out.md", outside / "secret.md");
  link("linked", outside);
  // A history stored under a path that now leads outside must not write there.
  ASSERT_TRUE(save_version_index(root, "out.md", *load_version_index(root, "a.md")).ok());
  // Three kinds of refusal are covered: paths that leave the root or name the root itself, judged
  // by their spelling; paths that look inside but lead out through a link to a file or a folder;
  // and the app's own files, also when written with a leading "./".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Path escapes project root: "},
      {".", "Path escapes project root: ."},
      {"..", "Path escapes project root: .."},
      {"./", "Path escapes project root: ./"},
      {"../work2/secret.md", "Path escapes project root: ../work2/secret.md"},
      {"/etc/passwd", "Path escapes project root: /etc/passwd"},
      {"out.md", "Path escape attempt detected"},
      {"linked/secret.md", "Path escape attempt detected"},
      {".velna_proposals.json", "Access to Velna's own files is not allowed"},
      {"./.velna.nosync/activity.json", "Access to Velna's own files is not allowed"},
  };
  // The version id is unknown for most of these paths, so getting the path message shows that the
  // path is checked before the history is searched. Restoring, saving and listing must all answer
  // alike.
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(outcome(restore_file_to_version(*state, path, v.version_id)), message) << path;
    EXPECT_EQ(outcome(create_file_version(*state, path, "direct_edit", std::nullopt)), message) << path;
    EXPECT_EQ(outcome(get_file_versions(*state, path, std::nullopt)), message) << path;
  }
  EXPECT_EQ(read_file(outside / "secret.md"), "outside");
  // Comes last because the commands need a root for everything above. With the root cleared, even
  // a good path and version id get the message about the root.
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(outcome(restore_file_to_version(*state, "a.md", v.version_id)), "No root path set");
}

}  // namespace
}  // namespace velna
