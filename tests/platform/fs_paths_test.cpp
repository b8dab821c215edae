// Containment decided on the real file system: links followed, and no
// stepping out through ".." after a part that does not exist.
#include <gtest/gtest.h>

#include "platform/fs_paths.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The folder "work2" starts with the same letters as "work", so a check on plain text prefixes
// would take the outside folder for part of the root.
TEST(FsPaths, ResolveWithinTheRoot) {
  TempDir base;
  const fs::path root = base.mkdir("work");
  const fs::path outside = base.mkdir("work2");
  base.write("work/docs/a.md", "a");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_symlink(outside / "missing.md", root / "dangling.md");
  // Answers are compared with the resolved spelling of the root, so the test also holds where the
  // temp folder is itself reached through a link.
  const fs::path real_root = fs::canonical(root);

  EXPECT_EQ(resolve_within(root, "docs/a.md"), real_root / "docs/a.md");
  EXPECT_EQ(resolve_within(root, "docs/new/file.md"), real_root / "docs/new/file.md");  // not there yet
  EXPECT_EQ(resolve_within(root, "docs/../docs/a.md"), real_root / "docs/a.md");
  // An empty path names the root itself and is accepted.
  EXPECT_EQ(resolve_within(root, ""), real_root);
  EXPECT_EQ(resolve_within(root, "out/x.md"), std::nullopt);
  EXPECT_EQ(resolve_within(root, "../work2/x.md"), std::nullopt);
  EXPECT_EQ(resolve_within(root, "/etc/passwd"), std::nullopt);
  // By text, "missing/../out/x" is "out/x"; the system cannot resolve it, and
  // neither do we.
  EXPECT_EQ(resolve_within(root, "missing/../out/x"), std::nullopt);
  EXPECT_EQ(resolve_within(root, "missing/../docs/a.md"), std::nullopt);
  // A link whose target is missing would be created outside on a write.
  EXPECT_EQ(resolve_within(root, "dangling.md"), std::nullopt);

  EXPECT_TRUE(is_within(root, root / "docs"));
  EXPECT_FALSE(is_within(root, outside));
  // The last four checks use made-up paths and compare whole parts: "/a/bc" begins with the
  // letters of "/a/b" but is another folder, and a trailing slash on the prefix makes no
  // difference.
  EXPECT_TRUE(has_path_prefix("/a/b", "/a/b/c"));
  EXPECT_TRUE(has_path_prefix("/a/b/", "/a/b"));
  EXPECT_FALSE(has_path_prefix("/a/b", "/a/bc"));
  EXPECT_FALSE(has_path_prefix("/a/b", "/a"));
}

class FsPathsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The initializer calls into dir, so dir must stay declared above root.
  fs::path root = dir.mkdir("root");

  void SetUp() override {
    dir.write("root/a/file.txt", "x");
    dir.write("rootling/file.txt", "x");
    dir.write("outside.txt", "x");
    // This link names the folder that holds the root, so a path through it leaves the root and may
    // come back: "up/outside.txt" ends outside, "up/root/a/file.txt" ends inside.
    fs::create_directory_symlink(dir.path(), root / "up");
    fs::create_directory_symlink(root / "a", root / "alias");
  }
};

TEST_F(FsPathsTest, IsWithin) {
  struct Case {
    fs::path path;
    bool inside;
  };
  const Case cases[] = {
      {root, true},
      {root / "", true},
      {root / "a/file.txt", true},
      {root / "a/../a/file.txt", true},
      {root / "not-yet/new.txt", true},
      {root / "alias/file.txt", true},
      {root / "..", false},
      {root / "../outside.txt", false},
      {root / "not-yet/../../outside.txt", false},
      {dir / "rootling/file.txt", false},
      {root / "up/outside.txt", false},
      {root / "up/root/a/file.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_within(root, c.path), c.inside) << c.path;
  // The root may be given through a link too: "alias" resolves to "a", which holds the file.
  EXPECT_TRUE(is_within(root / "alias", root / "a/file.txt"));
}

TEST_F(FsPathsTest, ResolveWithin) {
  auto ok = resolve_within(root, "a/file.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::canonical(root / "a/file.txt"));
  EXPECT_EQ(resolve_within(root, ""), fs::canonical(root));
  EXPECT_FALSE(resolve_within(root, "/etc/passwd"));
  EXPECT_FALSE(resolve_within(root, "../outside.txt"));
  EXPECT_FALSE(resolve_within(root, "up/outside.txt"));
  // Neither folder exists yet, but nothing on the way leads out, so the path is accepted.
  EXPECT_TRUE(resolve_within(root, "new/deeper/file.md"));
}

}  // namespace
}  // namespace velna
