// Keeping Velna's data folder out of the client that carries the project.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <string>

#include "support/documents.hpp"
#include "support/temp_dir.hpp"
#include "support/test_home.hpp"
#include "sync/sync_exclusion.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SyncExclusion, TheIgnoreFileGainsOneLineAndKeepsTheUsers) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no ignore file
    const char* after;
    bool added;
  };
  // Each row gives the whole ignore file before and after. A last line without its end must get
  // one first, or "*.tmp" and the new pattern would run together as "*.tmp.velna*". A line for
  // .velna.nosync alone is narrower than .velna*, so the pattern is still added, but a "!" line is
  // the user's own choice and leaves the file untouched.
  const Case cases[] = {
      {"no ignore file", nullptr, ".velna*\n", true},
      {"the user's lines kept", "*.tmp\n// a comment\n", "*.tmp\n// a comment\n.velna*\n", true},
      {"a last line without its end", "*.tmp", "*.tmp\n.velna*\n", true},
      {"Windows line ends", "*.tmp\r\n", "*.tmp\r\n.velna*\n", true},
      {"already there", "*.tmp\n.velna*\n", "*.tmp\n.velna*\n", false},
      {"there with flags and a slash", "(?d)/.velna*\n", "(?d)/.velna*\n", false},
      {"the data folder alone is not enough", ".velna.nosync\n", ".velna.nosync\n.velna*\n", true},
      {"the person chose to sync it", "!.velna.nosync\n", "!.velna.nosync\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const fs::path root = base.mkdir("notes");
    // This folder marks the project as one that Syncthing carries; the same project without it
    // gets no mark at all in NoClientNoMark.
    fs::create_directory(root / ".stfolder");
    if (c.before) testing::write_file(root / ".stignore", c.before);
    auto marked = keep_data_folder_local(root);
    ASSERT_TRUE(marked.ok()) << marked.error();
    // Two levels of result: ok() tells whether the call failed, has_value() whether a client was
    // found.
    ASSERT_TRUE(marked->has_value());
    EXPECT_EQ((*marked)->client, "syncthing");
    EXPECT_EQ((*marked)->added, c.added);
    EXPECT_EQ(testing::read_file(root / ".stignore"), c.after);
    // Said once: the next opening finds it done.
    auto again = keep_data_folder_local(root);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE((*again)->added);
    EXPECT_EQ(testing::read_file(root / ".stignore"), c.after);
    // No temp file left beside it.
    size_t entries = 0;
    // Adds 1 for each name other than .stfolder, so the total of 1 is the ignore file itself.
    for (const auto& e : fs::directory_iterator(root)) entries += e.path().filename() != ".stfolder";
    EXPECT_EQ(entries, 1u);
  }
}

TEST(SyncExclusion, TheSyncedFolderMayBeAboveTheProject) {
  TempDir base;
  const fs::path shared = base.mkdir("Sync");
  fs::create_directory(shared / ".stfolder");
  // The marker sits two levels above the project, and the line goes into the ignore file beside
  // the marker. In Syncthing a pattern without a leading slash matches at any depth, so it covers
  // work/notes too.
  const fs::path root = base.mkdir("Sync/work/notes");
  auto marked = keep_data_folder_local(root);
  ASSERT_TRUE(marked.ok()) << marked.error();
  ASSERT_TRUE(marked->has_value());
  EXPECT_EQ((*marked)->place, (shared / ".stignore").string());
  EXPECT_EQ(testing::read_file(shared / ".stignore"), ".velna*\n");
  EXPECT_FALSE(fs::exists(root / ".stignore"));
}

TEST(SyncExclusion, AnIgnoreFileThatIsALinkIsNeverWrittenThrough) {
  TempDir base;
  const fs::path root = base.mkdir("notes");
  fs::create_directory(root / ".stfolder");
  testing::write_file(base.path() / "elsewhere", "keep me\n");
  fs::create_symlink(base.path() / "elsewhere", root / ".stignore");
  auto marked = keep_data_folder_local(root);
  // A refusal is an error here, unlike the empty success for a folder without a client.
  EXPECT_FALSE(marked.ok());
  EXPECT_EQ(testing::read_file(base.path() / "elsewhere"), "keep me\n");
}

TEST(SyncExclusion, NoClientNoMark) {
  TempDir base;
  const fs::path root = base.mkdir("notes");
  auto marked = keep_data_folder_local(root);
  ASSERT_TRUE(marked.ok());
  EXPECT_FALSE(marked->has_value());
  EXPECT_FALSE(fs::exists(root / ".stignore"));
}

TEST(SyncExclusion, DropboxGetsItsIgnoreAttribute) {
  testing::TestHome home;
  const fs::path root = home.dir().mkdir("Dropbox/notes");
  // Tries a harmless attribute first, since some file systems refuse user attributes. errno means
  // something just after a failed call, so it is read second.
  if (setxattr(root.c_str(), "user.velna.probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  auto marked = keep_data_folder_local(root);
  ASSERT_TRUE(marked.ok()) << marked.error();
  if (!marked->has_value()) GTEST_SKIP() << "no Dropbox folder seen";
  char value[8] = {};
  // The attribute belongs on the data folder, not on the project. The test never creates that
  // folder, so the call has to have made it. getxattr adds no terminator and returns the length,
  // or -1 on failure, which is why n is compared with 1 before value[0] is read.
  const ssize_t n = getxattr((root / ".velna.nosync").c_str(), "user.com.dropbox.ignored", value, sizeof value);
  EXPECT_TRUE((*marked)->added);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(value[0], '1');
  auto again = keep_data_folder_local(root);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->added);
}

}  // namespace
}  // namespace velna
