// Writing project files and the link-graph upkeep that follows a write.
#include <gtest/gtest.h>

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
