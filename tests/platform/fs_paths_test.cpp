// Containment decided on the real file system: links followed, and no
// stepping out through ".." after a part that does not exist.
#include <gtest/gtest.h>

#include "platform/fs_paths.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FsPaths, ResolveWithinTheRoot) {
  TempDir base;
  const fs::path root = base.mkdir("work");
  const fs::path outside = base.mkdir("work2");
  base.write("work/docs/a.md", "a");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_symlink(outside / "missing.md", root / "dangling.md");
  const fs::path real_root = fs::canonical(root);

  EXPECT_EQ(resolve_within(root, "docs/a.md"), real_root / "docs/a.md");
  EXPECT_EQ(resolve_within(root, "docs/new/file.md"), real_root / "docs/new/file.md");  // not there yet
  EXPECT_EQ(resolve_within(root, "docs/../docs/a.md"), real_root / "docs/a.md");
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
  EXPECT_TRUE(has_path_prefix("/a/b", "/a/b/c"));
  EXPECT_TRUE(has_path_prefix("/a/b/", "/a/b"));
  EXPECT_FALSE(has_path_prefix("/a/b", "/a/bc"));
  EXPECT_FALSE(has_path_prefix("/a/b", "/a"));
}

}  // namespace
}  // namespace velna
