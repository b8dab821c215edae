// Containment of paths in a folder, decided on the real file system.
#include <gtest/gtest.h>

#include "platform/fs_paths.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

class FsPathsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path root = dir.mkdir("root");

  void SetUp() override {
    dir.write("root/a/file.txt", "x");
    dir.write("rootling/file.txt", "x");
    dir.write("outside.txt", "x");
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
  EXPECT_TRUE(resolve_within(root, "new/deeper/file.md"));
}

}  // namespace
}  // namespace velna
