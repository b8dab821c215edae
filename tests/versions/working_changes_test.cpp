// Which Markdown files changed since their newest version.
#include "versions/working_changes.hpp"

#include <gtest/gtest.h>

#include "commands/version_bodies.hpp"
#include "files/project_fixture.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

using Paths = std::vector<std::string>;

struct WorkingChangesTest : testing::ProjectFixture {
  // Records a version from the given text without touching the disk, so a test can set the file
  // and its newest version apart.
  void version(const std::string& path, const std::string& text) {
    ASSERT_TRUE(create_version(root, path, text, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                               std::nullopt)
                    .ok());
  }
};

TEST_F(WorkingChangesTest, FilesAreSortedIntoThreeLists) {
  // Line endings don't count as a change: this file must be in none of the lists.
  write("same.md", "a\nb\n");
  version("same.md", "a\r\nb\r\n");
  write("edited.md", "new");
  version("edited.md", "old");
  version("edited.md", "new!");
  // Only the newest version is compared, so a file that matches an older one is still modified.
  write("back.md", "v1");
  version("back.md", "v1");
  version("back.md", "v2");
  // A missing final newline, unlike CRLF, does count.
  write("eol.md", "x\n");
  version("eol.md", "x");
  // The extension matches in any case, and node_modules is not skipped.
  write("Zeta.MD", "z");
  write("node_modules/x.Markdown", "n");
  write("x.mdx", "");
  write("x.md.bak", "");
  write(".hidden.md", "");
  write(".drafts/d.md", "");
  write("notes.txt", "t");
  version("notes.txt", "t");
  version("gone.md", "g");
  // A file that isn't valid UTF-8 is left out altogether, even though it has a version.
  write("bad.md", "\xFF\xFE\xFD");
  version("bad.md", "ok");
  version(".drafts/d.md", "");

  auto changes = get_working_changes(*state);
  ASSERT_TRUE(changes.ok()) << changes.error();
  EXPECT_EQ(changes->files_modified, (Paths{"back.md", "edited.md", "eol.md"}));
  EXPECT_EQ(changes->files_new, (Paths{"Zeta.MD", "node_modules/x.Markdown"}));
  // Deleted means versioned but not found by the Markdown scan, which passes over hidden folders
  // and other extensions; so two files still on disk are listed here.
  EXPECT_EQ(changes->files_deleted, (Paths{".drafts/d.md", "gone.md", "notes.txt"}));
  // Modified and new files merged in byte order, which puts the capital Z first.
  EXPECT_EQ(*get_files_needing_versioning(*state),
            (Paths{"Zeta.MD", "back.md", "edited.md", "eol.md", "node_modules/x.Markdown"}));
}

}  // namespace
}  // namespace velna
