// The project walkers: skipped names, kinds kept, depth-first order, and
// links (followed inside the project, never out of it, never round a loop).
#include "state/walkers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support/link_chain.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> markdown_of(const TempDir& root) { return sorted(walk_markdown_files(root.path(), root.path())); }
std::vector<std::string> project_files_of(const TempDir& root) {
  return sorted(walk_project_files(root.path(), root.path()));
}

TEST(SkippedNames, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {".", true},           {".velna.nosync", true}, {".git", true},
      {".env", true},       {"dist", true},        {"build", true},         {"target", true},
      {"__pycache__", true}, {"node_modules", true}, {"Build", false},        {"node_modules_old", false},
      {"distribution", false}, {"notes", false},   {"a.md", false},
  };
  for (const auto& [name, skipped] : cases) EXPECT_EQ(is_skipped_dir_name(name), skipped) << name;
}

TEST(Walkers, MarkdownFilesByExactLowerCaseExtension) {
  TempDir root;
  for (const char* f : {"notes.md", "Notes.MD", "sub/readme.markdown", "sub/a.Markdown", ".hidden/a.md",
                        "node_modules/x.md", "build/y.md", "sub/deeper/z.md", "plain.txt", ".md"}) {
    root.write(f, "x");
  }
  EXPECT_EQ(markdown_of(root), (std::vector<std::string>{"notes.md", "sub/deeper/z.md", "sub/readme.markdown"}));
}

TEST(Walkers, ProjectFilesAreEveryKindButOther) {
  TempDir root;
  for (const char* f : {"a.md", "b.TXT", "c.csv", "d.png", "e.exe", "f.zip", ".env", "Makefile", "dist", "build",
                        "g.PDF", "h.docx", "i.svg"}) {
    root.write(f, "x");
  }
  EXPECT_EQ(project_files_of(root),
            (std::vector<std::string>{"Makefile", "a.md", "b.TXT", "c.csv", "d.png", "g.PDF", "h.docx"}));
}

TEST(Walkers, DepthFirstInListingOrder) {
  TempDir root;
  for (const char* f : {"a.md", "s/one.md", "s/t/two.md", "s/three.md", "z.md", "y/four.md"}) root.write(f, "x");
  const auto paths = walk_markdown_files(root.path(), root.path());
  ASSERT_EQ(paths.size(), 6u);
  // Each folder's files form one run at the place the folder was met.
  const auto first_s = std::find_if(paths.begin(), paths.end(), [](auto& p) { return p.starts_with("s/"); });
  const auto run_end = std::find_if_not(first_s, paths.end(), [](auto& p) { return p.starts_with("s/"); });
  EXPECT_EQ(run_end - first_s, 3);
  const auto t = std::find(first_s, run_end, "s/t/two.md");
  EXPECT_NE(t, run_end);
}

TEST(Walkers, StartingBelowTheRootKeepsRootRelativePaths) {
  TempDir root;
  root.write("a/b/c.md", "x");
  root.write("top.md", "x");
  EXPECT_EQ(walk_markdown_files(root / "a", root.path()), std::vector<std::string>{"a/b/c.md"});
  TempDir other;
  EXPECT_TRUE(walk_markdown_files(root.path(), other.path()).empty());  // nothing lies below that root
}

TEST(Walkers, MissingOrEmptyRootGivesNothing) {
  TempDir root;
  EXPECT_TRUE(walk_project_files(root.path(), root.path()).empty());
  EXPECT_TRUE(walk_project_files(root / "gone", root / "gone").empty());
  EXPECT_TRUE(walk_markdown_files("", "").empty());
}

TEST(Walkers, ALinkedFolderIsFollowedOnceBesideItsOwnPath) {
  TempDir root;
  root.write("docs/guide.md", "x");
  fs::create_directory_symlink(root / "docs", root / "alias");
  EXPECT_EQ(markdown_of(root), (std::vector<std::string>{"alias/guide.md", "docs/guide.md"}));
  // A second link to the same folder is not followed again: whichever link
  // the listing yields first is the one walked.
  fs::create_directory_symlink("docs", root / "relative-alias");
  // The listing's order is the file system's own (tmpfs and ext4 differ).
  const auto files = markdown_of(root);
  const std::vector<std::string> one_way{"alias/guide.md", "docs/guide.md"};
  const std::vector<std::string> other_way{"docs/guide.md", "relative-alias/guide.md"};
  EXPECT_TRUE(files == one_way || files == other_way) << ::testing::PrintToString(files);
}

// Every folder of the chain is walked a bounded number of times, not 2^depth.
TEST(Walkers, SharedLinksDoNotMultiplyTheWalk) {
  TempDir root;
  constexpr int kDepth = 24;  // 2^24 paths if every link were followed
  testing::make_shared_link_chain(root.path(), kDepth);
  for (const auto& files : {walk_markdown_files(root.path(), root.path()), walk_project_files(root.path(), root.path())}) {
    // Each folder's file under its own path, and once under one chain of links.
    EXPECT_LE(files.size(), static_cast<size_t>(2 * (kDepth + 1)));
    EXPECT_GE(files.size(), static_cast<size_t>(kDepth + 1));
    for (int i = 0; i <= kDepth; ++i) {
      EXPECT_NE(std::find(files.begin(), files.end(), "c" + std::to_string(i) + "/f.md"), files.end()) << i;
    }
  }
}

TEST(Walkers, NeverFollowsALinkOutOfTheProject) {
  TempDir outside, root;
  outside.write("secret.md", "x");
  outside.write("passwords.txt", "x");
  root.write("mine.md", "x");
  fs::create_directory_symlink(outside.path(), root / "out");
  fs::create_symlink(outside / "secret.md", root / "linked.md");
  fs::create_directory_symlink("..", root / "parent");
  EXPECT_EQ(markdown_of(root), std::vector<std::string>{"mine.md"});
  EXPECT_EQ(project_files_of(root), std::vector<std::string>{"mine.md"});
}

TEST(Walkers, LinkCyclesEnd) {
  TempDir root;
  root.write("a/one.md", "x");
  root.write("b/two.md", "x");
  fs::create_directory_symlink(root.path(), root / "a" / "to-root");  // back to an ancestor
  fs::create_directory_symlink(root / "b", root / "a" / "to-b");
  fs::create_directory_symlink(root / "a", root / "b" / "to-a");
  fs::create_directory_symlink(root / "a" / "self", root / "a" / "self");  // a link to itself
  const auto files = markdown_of(root);
  EXPECT_EQ(files, (std::vector<std::string>{"a/one.md", "a/to-b/two.md", "b/to-a/one.md", "b/two.md"}));
}

TEST(Walkers, DanglingLinkCountsAsAFile) {
  TempDir root;
  fs::create_symlink(root / "nowhere.md", root / "dangling.md");
  EXPECT_EQ(markdown_of(root), std::vector<std::string>{"dangling.md"});
}

TEST(Walkers, UnreadableFolderContributesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser lists every folder";
  TempDir root;
  root.write("locked/hidden.md", "x");
  root.write("open/seen.md", "x");
  fs::permissions(root / "locked", fs::perms::none);
  EXPECT_EQ(markdown_of(root), std::vector<std::string>{"open/seen.md"});
}

TEST(Walkers, DeepNestingAndOddNames) {
  TempDir root;
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "d/";
  root.write(deep + "bottom.md", "x");
  root.write("caf\xE9.md", "x");  // not valid UTF-8: shown with a replacement character
  const auto files = markdown_of(root);
  EXPECT_EQ(files, (std::vector<std::string>{"caf\xEF\xBF\xBD.md", deep + "bottom.md"}));
}

}  // namespace
}  // namespace velna
