// Writing project files and the link-graph upkeep that follows a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <mutex>

#include "graph/graph_store.hpp"
#include "records/graph_records_text.hpp"
#include "commands/project_file_bodies.hpp"
#include "project_fixture.hpp"
#include "support/background.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

using Writing = testing::ProjectFixture;

TEST_F(Writing, WritesExactlyAndReplacesWhole) {
  ASSERT_EQ(outcome(velna::write_file(*state, "deep/er/new.md", "line\r\nnext")), "ok");
  EXPECT_EQ(testing::read_file(root / "deep/er/new.md"), "line\r\nnext");
  ASSERT_EQ(outcome(velna::write_file(*state, "deep/er/new.md", "x")), "ok");
  EXPECT_EQ(testing::read_file(root / "deep/er/new.md"), "x");
  fs::create_directories(root / "folder.md");
  EXPECT_EQ(outcome(velna::write_file(*state, "folder.md", "x")),
            "Failed to open file for writing: Is a directory (os error 21)");
}

// The document is replaced through a temp file beside it: its permissions
// stay, a link inside the project stays a link to the file it leads to, and
// no temp file is left in sight.
TEST_F(Writing, ReplacingKeepsModeAndLinksAndLeavesNoTempFile) {
  const auto doc = write("notes/doc.md", "old");
  fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  link("notes/alias.md", "doc.md");
  ASSERT_EQ(outcome(velna::write_file(*state, "notes/doc.md", "new")), "ok");
  ASSERT_EQ(outcome(velna::write_file(*state, "notes/alias.md", "through the link")), "ok");
  EXPECT_EQ(testing::read_file(doc), "through the link");
  EXPECT_TRUE(fs::is_symlink(root / "notes/alias.md"));
  EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "notes")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias.md", "doc.md"}));
}

TEST_F(Writing, TheGraphFollowsAMarkdownWriteOnlyWhenItsLockIsFree) {
  // A document kind whose text is not parsed gets a placeholder entry; a file
  // that is gone loses its entry.
  write("gone.md", "");
  with_lock(*state->graph_index, [](GraphIndex& g) { g.files["gone.md"].file_type = "markdown"; });
  fs::remove(root / "gone.md");
  ASSERT_EQ(outcome(velna::write_file(*state, "a.md", "# A")), "ok");
  // write_file only refreshes the written key; the vanished one stays until its own update.
  EXPECT_TRUE(state->graph_index->value.files.contains("gone.md"));
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));  // the graph file is saved in the background
  EXPECT_TRUE(fs::exists(root / ".velna.nosync/graph_index.json"));

  const std::string stamped = state->graph_index->value.updated_at;
  ASSERT_EQ(outcome(velna::write_file(*state, "notes.txt", "text")), "ok");
  EXPECT_EQ(state->graph_index->value.updated_at, stamped);  // text files leave the graph alone

  {
    // A busy graph is not waited for: the write is handed to the saver, which
    // applies it once the graph is free.
    std::lock_guard busy(state->graph_index->mutex);
    fs::remove(root / ".velna.nosync/graph_index.json");
    ASSERT_EQ(outcome(velna::write_file(*state, "b.md", "# B")), "ok");
    EXPECT_FALSE(state->graph_index->value.files.contains("b.md"));
  }
  EXPECT_EQ(testing::read_file(root / "b.md"), "# B");
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(copy_locked(*state->graph_index).files.contains("b.md"));
  EXPECT_NE(graph_index_text(load_graph_index(root.string()), true, 1).find("\"b.md\": {"), std::string::npos);
}

// A save by edits leaves the file exactly as a whole write of the edited
// text does, and answers the hash of what it wrote, which the next save's
// edits go against.
TEST_F(Writing, EditsGiveTheFileAWholeWriteOfTheTextGives) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // two UTF-16 places
  std::string body;
  while (body.size() < 5'000'000) body += "A line of a long note, with [[links]] and words.\n";
  const std::string prefix = "\xC3\xA9\xE6\x97\xA5" + clef + "\n";  // five places, ten bytes
  const std::uint64_t end = 5 + body.size();
  // 5,000 edits spread over the ASCII body, as a save of many small changes
  // sends them.
  std::vector<TextEdit> many;
  std::string many_after;
  size_t kept = 0;
  for (std::uint64_t at = 0, i = 0; i < 5000; i++, at += 997) {
    many.push_back({at, at + (i % 2), i % 3 ? "#" : ""});
    many_after.append(body, kept, at - kept).append(many.back().insert);
    kept = many.back().to;
  }
  many_after.append(body, kept);
  struct Case {
    const char* what;
    std::string before;
    std::vector<TextEdit> edits;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"typing at the end", "# Note\n", {{7, 7, "more"}}, "# Note\nmore"},
      {"typing at the start", "# Note\n", {{0, 0, "x"}}, "x# Note\n"},
      {"deleting at both ends", "# Note\n", {{0, 2, ""}, {6, 7, ""}}, "Note"},
      {"letters of every width", "a" + clef + "b", {{1, 1, "\xC3\xA9"}, {3, 4, "\xE6\x97\xA5"}},
       "a\xC3\xA9" + clef + "\xE6\x97\xA5"},
      {"CR LF line ends", "one\r\ntwo\r\n", {{5, 8, "2\r\nthree"}}, "one\r\n2\r\nthree\r\n"},
      {"a 5 MB note", prefix + body, {{5, 5, "x"}, {1005, 1015, ""}, {end, end, "end"}},
       prefix + "x" + body.substr(0, 1000) + body.substr(1010) + "end"},
      {"5,000 edits over a 5 MB note", body, many, many_after},
      {"both halves of a wide letter deleted by two edits", "a" + clef + "b", {{1, 2, ""}, {2, 3, ""}}, "ab"},
  };
  for (const auto& c : cases) {
    write("edited.md", c.before);
    write("whole.md", c.before);
    auto hash = write_file_edits(*state, "edited.md", sha256_hex(c.before), c.edits);
    ASSERT_EQ(outcome(hash), "ok") << c.what;
    ASSERT_EQ(outcome(velna::write_file(*state, "whole.md", c.after)), "ok") << c.what;
    const std::string written = testing::read_file(root / "edited.md");
    EXPECT_TRUE(written == c.after) << c.what;
    EXPECT_TRUE(written == testing::read_file(root / "whole.md")) << c.what;
    EXPECT_EQ(*hash, sha256_hex(written)) << c.what;
  }

  // Saves in a row: each goes against the text the last one wrote.
  write("row.md", "ab");
  auto first = write_file_edits(*state, "row.md", sha256_hex("ab"), {{2, 2, "c"}});
  ASSERT_EQ(outcome(first), "ok");
  auto second = write_file_edits(*state, "row.md", *first, {{0, 1, ""}});
  ASSERT_EQ(outcome(second), "ok");
  EXPECT_EQ(testing::read_file(root / "row.md"), "bc");
  // The first save's hash no longer names the file's text.
  EXPECT_EQ(outcome(write_file_edits(*state, "row.md", *first, {{0, 0, "z"}})), kFileChangedSinceRead);
}

// A whole write given the base it was made on is a save: it never creates,
// and it goes only over that base; permissions stay. A create never
// replaces anything, a folder included.
TEST_F(Writing, SavesOnABaseAndCreatesNeverReplace) {
  write("note.md", "on disk");
  fs::permissions(root / "note.md", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  base.mkdir("work/folder.md");
  struct Case {
    const char* what;
    std::function<Status()> run;
    std::string outcome;
    const char* path;
    std::optional<std::string> after;  // none: no file there
  };
  const std::vector<Case> cases = {
      {"stale base", [&] { return velna::write_file(*state, "note.md", "mine", sha256_hex("older")); },
       std::string(kFileChangedSinceRead), "note.md", "on disk"},
      {"right base", [&] { return velna::write_file(*state, "note.md", "mine", sha256_hex("on disk")); }, "ok",
       "note.md", "mine"},
      {"no note", [&] { return velna::write_file(*state, "gone.md", "mine", sha256_hex("")); },
       "gone.md was moved or deleted", "gone.md", std::nullopt},
      {"no folder", [&] { return velna::write_file(*state, "gone/x.md", "mine", sha256_hex("")); },
       "gone/x.md was moved or deleted", "gone/x.md", std::nullopt},
      {"create", [&] { return create_new_file(*state, "new/fresh.md", "# Fresh"); }, "ok", "new/fresh.md", "# Fresh"},
      {"create again", [&] { return create_new_file(*state, "new/fresh.md", ""); }, "new/fresh.md is already there",
       "new/fresh.md", "# Fresh"},
      {"create over a note", [&] { return create_new_file(*state, "note.md", ""); }, "note.md is already there",
       "note.md", "mine"},
      {"create over a folder", [&] { return create_new_file(*state, "folder.md", ""); },
       "folder.md is already there", "folder.md/x", std::nullopt},
      {"create Velna's own", [&] { return create_new_file(*state, ".velna/x.md", ""); },
       "Access to Velna's own files is not allowed", ".velna/x.md", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.run()), c.outcome) << c.what;
    if (c.after) {
      EXPECT_EQ(testing::read_file(root / c.path), *c.after) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(root / c.path)) << c.what;
    }
  }
  EXPECT_EQ(fs::status(root / "note.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Nothing is written when the file is not the text the edits were made in,
// when the edits do not fit it, or where a whole write is refused.
TEST_F(Writing, EditsAgainstAnotherTextOrAForbiddenPathWriteNothing) {
  write("note.md", "changed outside");
  link("link_out.md", outside / "secret.md");
  testing::write_file(outside / "secret.md", "secret");
  const std::string stale = sha256_hex("the text the page read");
  struct Case {
    const char* path;
    std::string hash;
    std::vector<TextEdit> edits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"note.md", stale, {{0, 0, "x"}}, std::string(kFileChangedSinceRead)},
      {"note.md", sha256_hex("changed outside"), {{3, 2, ""}}, std::string(kEditsOutOfOrder)},
      {"note.md", sha256_hex("changed outside"), {{99, 99, "x"}}, std::string(kEditPastEnd)},
      {"note.md", sha256_hex("changed outside"), std::vector<TextEdit>(kMaxEditsPerSave + 1, TextEdit{0, 0, "x"}),
       std::string(kTooManyEdits)},
      {"missing.md", sha256_hex(""), {{0, 0, "x"}}, "missing.md was moved or deleted"},
      {"gone/missing.md", sha256_hex(""), {{0, 0, "x"}}, "gone/missing.md was moved or deleted"},
      {".velna/notes.md", sha256_hex(""), {}, "Access to Velna's own files is not allowed"},
      {"../work2/secret.md", sha256_hex("secret"), {{0, 6, "gone"}}, "Path escapes project root"},
      {"link_out.md", sha256_hex("secret"), {{0, 6, "gone"}}, "Path escape attempt detected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(write_file_edits(*state, c.path, c.hash, c.edits)), c.error) << c.path;
  }
  EXPECT_EQ(testing::read_file(root / "note.md"), "changed outside");
  EXPECT_FALSE(fs::exists(root / "missing.md"));
  EXPECT_EQ(testing::read_file(outside / "secret.md"), "secret");
}

// A text file read in another encoding is edited as the page saw it, and
// written as UTF-8, as a whole write of that text is; a Markdown save by
// edits brings its links into the graph.
TEST_F(Writing, EditsFollowTheTextAsReadAndKeepTheGraphCurrent) {
  write("latin.txt", "caf\xE9");
  auto hash = write_file_edits(*state, "latin.txt", sha256_hex("caf\xC3\xA9"), {{4, 4, "!"}});
  ASSERT_EQ(outcome(hash), "ok");
  EXPECT_EQ(testing::read_file(root / "latin.txt"), "caf\xC3\xA9!");

  write("a.md", "# A\n");
  ASSERT_EQ(outcome(write_file_edits(*state, "a.md", sha256_hex("# A\n"), {{4, 4, "See [[B]].\n"}})), "ok");
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  const GraphIndex graph = copy_locked(*state->graph_index);
  ASSERT_TRUE(graph.files.contains("a.md"));
  ASSERT_EQ(graph.files.at("a.md").outgoing_links.size(), 1u);
  EXPECT_EQ(graph.files.at("a.md").outgoing_links[0].target, "B");
}

TEST_F(Writing, BinaryWritesNeedNoProject) {
  set_locked(state->root_path, std::optional<std::string>());
  const fs::path target = outside / "export.bin";
  ASSERT_EQ(outcome(write_file_binary(target.string(), {0, 255, 10})), "ok");
  EXPECT_EQ(testing::read_file(target), std::string("\0\xFF\n", 3));
  ASSERT_EQ(outcome(write_file_binary(target.string(), {65})), "ok");
  EXPECT_EQ(testing::read_file(target), "A");
  EXPECT_EQ(outcome(write_file_binary((outside / "missing/x.bin").string(), {1})),
            "Parent directory does not exist: " + (outside / "missing").string());
  EXPECT_FALSE(fs::exists(outside / "missing"));
}

}  // namespace
}  // namespace velna
