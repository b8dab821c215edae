// Writing project files and the link-graph upkeep that follows a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "commands/project_file_bodies.hpp"
#include "project_fixture.hpp"
#include "support/background.hpp"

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
  EXPECT_NE(testing::read_file(root / ".velna.nosync/graph_index.json").find("\"b.md\": {"), std::string::npos);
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
