// Recovery drafts: unsaved text kept beside a note, never in it, and read
// back only as a record of that very note.
#include <gtest/gtest.h>

#include "commands/recovery_drafts.hpp"
#include "project_fixture.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

using RecoveryDrafts = testing::ProjectFixture;

TEST_F(RecoveryDrafts, KeptBesideTheNoteThenReadAndDiscarded) {
  write("notes/a.md", "on disk");
  ASSERT_EQ(outcome(keep_recovery_draft(*state, "notes/a.md", "typed \xC3\xBC\n")), "ok");
  ASSERT_EQ(outcome(keep_recovery_draft(*state, "notes/a.md", "typed later")), "ok");  // replaces the first
  EXPECT_EQ(testing::read_file(root / "notes/a.md"), "on disk");
  auto draft = get_recovery_draft(*state, "notes/a.md");
  ASSERT_TRUE(draft.ok() && draft->has_value());
  EXPECT_EQ((*draft)->text, "typed later");
  EXPECT_EQ((*draft)->path, "notes/a.md");
  // One file in the data folder, and no temp file left there.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / ".velna.nosync/recovery")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{fs::path(recovery_draft_rel("notes/a.md")).filename().string()});
  EXPECT_FALSE(get_recovery_draft(*state, "notes/b.md")->has_value());

  ASSERT_EQ(outcome(discard_recovery_draft(*state, "notes/a.md")), "ok");
  EXPECT_FALSE(get_recovery_draft(*state, "notes/a.md")->has_value());
  EXPECT_EQ(outcome(discard_recovery_draft(*state, "notes/a.md")), "ok");  // nothing there is fine
}

// Texts kept aside before steps replaced a note: a second one never replaces
// the first, nor does the note's draft written while typing; each goes alone.
TEST_F(RecoveryDrafts, TextsKeptAsideAreAddedNeverReplaced) {
  write("g.md", "file");
  ASSERT_EQ(outcome(keep_aside_draft(*state, "g.md", "first text")), "ok");
  ASSERT_EQ(outcome(keep_recovery_draft(*state, "g.md", "typed after")), "ok");
  ASSERT_EQ(outcome(keep_aside_draft(*state, "g.md", "second text")), "ok");
  ASSERT_EQ(outcome(keep_aside_draft(*state, "g.md", "first text")), "ok");  // kept once
  auto texts = get_aside_drafts(*state, "g.md");
  ASSERT_TRUE(texts.ok());
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_EQ((*texts)[0].text, "first text");
  EXPECT_EQ((*texts)[1].text, "second text");
  EXPECT_EQ((*get_recovery_draft(*state, "g.md"))->text, "typed after");
  // A draft list is not listed as a note's draft, and a discard of the draft leaves it.
  auto listed = list_recovery_drafts(*state, std::nullopt);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ(outcome(discard_recovery_draft(*state, "g.md")), "ok");
  EXPECT_EQ(get_aside_drafts(*state, "g.md")->size(), 2u);

  // Only the text named by its time and its words goes; the last one takes the file.
  const auto first = (*texts)[0], second = (*texts)[1];
  ASSERT_EQ(outcome(discard_aside_draft(*state, "g.md", first.saved_at, "other words")), "ok");
  EXPECT_EQ(get_aside_drafts(*state, "g.md")->size(), 2u);
  ASSERT_EQ(outcome(discard_aside_draft(*state, "g.md", first.saved_at, first.text)), "ok");
  ASSERT_EQ(get_aside_drafts(*state, "g.md")->size(), 1u);
  EXPECT_EQ(get_aside_drafts(*state, "g.md")->front().text, "second text");
  ASSERT_EQ(outcome(discard_aside_draft(*state, "g.md", second.saved_at, second.text)), "ok");
  EXPECT_TRUE(get_aside_drafts(*state, "g.md")->empty());
  EXPECT_FALSE(fs::exists(root / aside_drafts_rel("g.md")));
  EXPECT_EQ(testing::read_file(root / "g.md"), "file");
}

TEST_F(RecoveryDrafts, PathsOutsideTheNotesAreRefused) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"", "Invalid path"},
      {"/etc/passwd", "Absolute paths not allowed"},
      {"../x.md", "Path escapes project root"},
      {".velna.nosync/recovery/x.json", "Access to Velna's own files is not allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(keep_recovery_draft(*state, c.path, "t")), c.error) << c.path;
    EXPECT_EQ(outcome(get_recovery_draft(*state, c.path)), c.error) << c.path;
    EXPECT_EQ(outcome(discard_recovery_draft(*state, c.path)), c.error) << c.path;
  }
  EXPECT_FALSE(fs::exists(root / ".velna.nosync/recovery"));
}

// A link where the data folder should be leads nowhere: nothing is written
// through it.
TEST_F(RecoveryDrafts, ALinkedDataFolderIsRefused) {
  link(".velna.nosync", outside);
  const std::string kept = outcome(keep_recovery_draft(*state, "a.md", "t"));
  EXPECT_EQ(kept.rfind("Failed to keep unsaved text: ", 0), 0u) << kept;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(get_recovery_draft(*state, "a.md")->has_value());
}

// What is read back is outside input: a record that is not a draft of this
// very note is no draft, whatever else it holds.
TEST_F(RecoveryDrafts, ARecordThatIsNotThisNotesDraftIsNone) {
  const std::string rel = recovery_draft_rel("a.md");
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not JSON", "{\"path\": \"a.md\", \"text\""},
      {"not UTF-8", "{\"path\":\"a.md\",\"text\":\"\xFF\",\"saved_at\":\"2026-12-17T10:00:00Z\"}"},
      {"another note", R"({"path":"b.md","text":"t","saved_at":"2026-12-17T10:00:00Z"})"},
      {"text not a string", R"({"path":"a.md","text":3,"saved_at":"2026-12-17T10:00:00Z"})"},
      {"no date", R"({"path":"a.md","text":"t"})"},
      {"a date that is none", R"({"path":"a.md","text":"t","saved_at":"yesterday"})"},
      {"an array", R"(["a.md","t"])"},
  };
  for (const auto& c : cases) {
    write(rel, c.bytes);
    auto draft = get_recovery_draft(*state, "a.md");
    ASSERT_TRUE(draft.ok()) << c.name;
    EXPECT_FALSE(draft->has_value()) << c.name;
  }
  write(rel, R"({"path":"a.md","text":"t","saved_at":"2026-12-17T10:00:00Z"})");
  EXPECT_EQ((*get_recovery_draft(*state, "a.md"))->text, "t");
}

// The list the window's start reads, of the open project or of a folder not
// open yet: only records that read back as drafts of the note their file
// name stands for.
TEST_F(RecoveryDrafts, ListedForTheOpenProjectOrALastProjectNotYetOpen) {
  ASSERT_EQ(outcome(keep_recovery_draft(*state, "z.md", "t")), "ok");
  ASSERT_EQ(outcome(keep_recovery_draft(*state, "notes/\xC3\xA9t\xC3\xA9.md", "t")), "ok");
  // A record put under another note's name, a broken one, a folder and a
  // stray file: none counts.
  write(recovery_draft_rel("moved.md"), R"({"path":"z.md","text":"t","saved_at":"2026-12-17T10:00:00Z"})");
  write(recovery_draft_rel("broken.md"), "{");
  write(".velna.nosync/recovery/notes.txt", "x");
  fs::create_directories(root / ".velna.nosync/recovery/folder.json");
  const auto paths = [](const std::vector<KeptDraft>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) {
      EXPECT_TRUE(d.saved_at.ends_with("Z")) << d.saved_at;  // RFC 3339, UTC
      out.push_back(d.path);
    }
    return out;
  };
  const std::vector<std::string> both{"notes/\xC3\xA9t\xC3\xA9.md", "z.md"};
  EXPECT_EQ(paths(*list_recovery_drafts(*state, std::nullopt)), both);
  EXPECT_EQ(paths(*list_recovery_drafts(*state, root.string())), both);
  EXPECT_TRUE(list_recovery_drafts(*state, outside.string())->empty());  // a folder without drafts
  EXPECT_TRUE(list_recovery_drafts(*state, (outside / "none").string())->empty());
  EXPECT_EQ(outcome(list_recovery_drafts(*state, std::string("relative/folder"))), "Invalid path");

  ASSERT_EQ(outcome(discard_recovery_draft(*state, "z.md")), "ok");
  EXPECT_EQ(paths(*list_recovery_drafts(*state, std::nullopt)), std::vector<std::string>{both[0]});
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(outcome(list_recovery_drafts(*state, std::nullopt)), "No root path set");
  EXPECT_EQ(paths(*list_recovery_drafts(*state, root.string())), std::vector<std::string>{both[0]});
}

}  // namespace
}  // namespace velna
