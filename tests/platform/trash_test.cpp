// The Trash writer: the freedesktop.org layout, names that clash, links
// moved as they are, and a folder held open while its path changes.
#include "platform/trash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

struct TrashTest : ::testing::Test {
  TempDir data, project, outside;
  TrashTest() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);
  }
  ~TrashTest() override {
    if (saved) {
      ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  std::optional<std::string> saved;
  UniqueFd folder(const fs::path& p) { return UniqueFd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); }
  fs::path trash() const { return data / "Trash"; }
};

TEST_F(TrashTest, ItemAndRecordLandInTheHomeTrashAndClashingNamesAreNumbered) {
  project.write("notes/été 1.md", "first");
  const auto notes = folder(project / "notes");
  ASSERT_TRUE(move_to_trash_at(notes.fd, "été 1.md", project / "notes/été 1.md"));
  EXPECT_FALSE(fs::exists(project / "notes/été 1.md"));
  EXPECT_EQ(read_file(trash() / "files/été 1.md"), "first");
  const std::string record = read_file(trash() / "info/été 1.md.trashinfo");
  EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=" + (project / "notes/").string() + "%C3%A9t%C3%A9%201.md\n"))
      << record;
  EXPECT_NE(record.find("\nDeletionDate=20"), std::string::npos);

  project.write("notes/été 1.md", "second");
  ASSERT_TRUE(move_to_trash_at(notes.fd, "été 1.md", project / "notes/été 1.md"));
  EXPECT_EQ(read_file(trash() / "files/été 1.md.2"), "second");
  EXPECT_TRUE(fs::exists(trash() / "info/été 1.md.2.trashinfo"));
  EXPECT_EQ(move_to_trash_at(notes.fd, "gone.md", project / "notes/gone.md").error_code(), ENOENT);
}

TEST_F(TrashTest, ALinkGoesToTheTrashNotWhatItNames) {
  outside.write("secret.md", "outside");
  fs::create_symlink(outside / "secret.md", project / "link.md");
  const auto root = folder(project.path());
  ASSERT_TRUE(move_to_trash_at(root.fd, "link.md", project / "link.md"));
  EXPECT_TRUE(fs::is_symlink(trash() / "files/link.md"));
  EXPECT_EQ(read_file(outside / "secret.md"), "outside");
}

// The folder was opened before its path was swapped for a link: the item
// that goes is the one in the folder that was opened.
TEST_F(TrashTest, TheOpenedFolderDecidesNotItsPath) {
  project.write("sub/a.md", "inside");
  outside.write("a.md", "outside");
  const auto sub = folder(project / "sub");
  fs::rename(project / "sub", project / "sub.real");
  fs::create_directory_symlink(outside.path(), project / "sub");
  ASSERT_TRUE(move_to_trash_at(sub.fd, "a.md", project / "sub/a.md"));
  EXPECT_EQ(read_file(outside / "a.md"), "outside");
  EXPECT_FALSE(fs::exists(project / "sub.real/a.md"));
  EXPECT_EQ(read_file(trash() / "files/a.md"), "inside");
}

// An item comes back only for the path its record names and by its inode:
// an inode number freed since an item was recorded may belong to another
// item of the Trash, which must stay there.
TEST_F(TrashTest, AnItemComesBackOnlyForItsOwnPathAndInode) {
  project.write("a.md", "the text of a");
  const auto root = folder(project.path());
  struct stat st{};
  ASSERT_EQ(::stat((project / "a.md").c_str(), &st), 0);
  ASSERT_TRUE(move_to_trash_at(root.fd, "a.md", project / "a.md"));
  struct Ask {
    const char* name;
    std::uint64_t inode;
    bool comes_back;
  };
  for (const Ask ask : {Ask{"b.md", st.st_ino, false}, Ask{"a.md", st.st_ino + 1, false}, Ask{"a.md", st.st_ino, true}}) {
    const auto back = restore_from_trash_at(root.fd, ask.name, project / ask.name, ask.inode);
    EXPECT_EQ(back.ok(), ask.comes_back) << ask.name << " " << ask.inode;
    EXPECT_EQ(fs::exists(project / ask.name), ask.comes_back) << ask.name;
    EXPECT_EQ(fs::exists(trash() / "files/a.md"), !ask.comes_back) << ask.name;
  }
  EXPECT_EQ(read_file(project / "a.md"), "the text of a");
  EXPECT_FALSE(fs::exists(trash() / "info/a.md.trashinfo"));
}

}  // namespace
}  // namespace velna
