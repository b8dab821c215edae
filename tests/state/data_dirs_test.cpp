// The per-user and project data folders, including the move of a legacy
// project folder and the home folder as a project.
#include "state/data_dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/home.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Points $HOME somewhere for one test and puts it back afterwards.
class HomeFolder : public ::testing::Test {
 protected:
  // saved_ stays empty when HOME is not set, which TearDown tells apart from a HOME set to an
  // empty string.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  // Runs after a failed ASSERT too, so a changed HOME does not leak into the next test. A variable
  // that was unset before is unset again.
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void set_home(const std::string& value) { ::setenv("HOME", value.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

TEST_F(HomeFolder, HomeComesFromTheEnvironmentElseThePasswordEntry) {
  set_home("/somewhere/else");
  EXPECT_EQ(home_dir(), fs::path("/somewhere/else"));
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // An empty or a relative value counts as no home at all, and the password entry is used, just as
  // when the variable is missing.
  for (const char* unusable : {"", "relative/home"}) {
    set_home(unusable);
    EXPECT_EQ(home_dir(), fs::path(entry->pw_dir)) << unusable;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), fs::path(entry->pw_dir));
}

TEST_F(HomeFolder, UserDataDirIsCreatedOnDemand) {
  TempDir home;
  set_home(home.str());
  // Builds the path from HOME at the time of the call, so it follows the value set just above.
  EXPECT_EQ(config_path(), home / ".velna" / "config.json");
  EXPECT_FALSE(fs::exists(home / ".velna"));  // config_path creates nothing

  const auto dir = ensure_user_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home / ".velna");
  EXPECT_TRUE(fs::is_directory(*dir));
  home.write(".velna/config.json", "{}");
  // A second call accepts the folder that is already there and leaves its files as they are.
  const auto again = ensure_user_data_dir();
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(home / ".velna" / "config.json"), "{}");
}

TEST_F(HomeFolder, UserDataDirThatCannotBeCreated) {
  TempDir tmp;
  // HOME names a regular file here, so no folder can be made below it. The error speaks of
  // ~/.velna and does not spell out the real path.
  set_home(tmp.write("not-a-folder", "").string());
  const auto dir = ensure_user_data_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Failed to create ~/.velna directory: Not a directory (os error 20)");
}

TEST_F(HomeFolder, ProjectDataDirOfAMissingRoot) {
  TempDir tmp;
  const fs::path root = tmp / "gone";
  // The root has to exist already. The data folder is made inside it, but a missing root is
  // reported and not created on the way.
  const auto dir = ensure_project_data_dir(root);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Root path does not exist: " + root.string());
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(HomeFolder, ProjectDataDirIsCreatedFresh) {
  TempDir home, root;
  set_home(home.str());
  // The legacy folder had this same name. As a plain file it must neither be moved nor stand in
  // the way, because the new folder has a name of its own.
  root.write(".velna", "a file of that name is not a legacy folder");
  ::testing::internal::CaptureStderr();
  const auto dir = ensure_project_data_dir(root.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, root / ".velna.nosync");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_TRUE(fs::is_regular_file(root / ".velna"));
}

TEST_F(HomeFolder, LegacyProjectFolderMovesWithEverythingInIt) {
  TempDir home, root;
  set_home(home.str());
  // One file lies in a subfolder and one at the top, so the checks below show that the whole tree
  // moved, not just its first level.
  root.write(".velna/checkpoints/index.json", "[1]");
  root.write(".velna/activity.json", "{}");
  ::testing::internal::CaptureStderr();
  const auto dir = ensure_project_data_dir(root.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("Migrating {} \u2192 {}\n", (root / ".velna").string(), (root / ".velna.nosync").string()));
  ASSERT_TRUE(dir);
  // The old name is gone afterwards: this is a move, not a copy, and the next call finds nothing
  // to migrate.
  EXPECT_FALSE(fs::exists(root / ".velna"));
  EXPECT_EQ(read_file(root / ".velna.nosync/checkpoints/index.json"), "[1]");
  EXPECT_EQ(read_file(root / ".velna.nosync/activity.json"), "{}");
}

TEST_F(HomeFolder, LegacyFolderBesideACurrentOneStays) {
  TempDir home, root;
  set_home(home.str());
  root.write(".velna/old.json", "old");
  root.write(".velna.nosync/new.json", "new");
  ::testing::internal::CaptureStderr();
  // When both folders exist, the current one is used as it is. Nothing is merged, so old.json
  // stays where it was and no migration message is printed.
  ASSERT_TRUE(ensure_project_data_dir(root.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(read_file(root / ".velna/old.json"), "old");
  EXPECT_FALSE(fs::exists(root / ".velna.nosync/old.json"));
}

TEST_F(HomeFolder, HomeFolderAsProjectKeepsTheUserFolder) {
  TempDir home, elsewhere;
  set_home(home.str());
  // In the home folder, .velna holds the user's own settings, under the same name as a project's
  // legacy folder. Moving it would take config.json away from where config_path looks for it.
  home.write(".velna/config.json", "{\"root_path\": null}");
  // Opened directly, and through a link to the home folder.
  fs::create_directory_symlink(home.path(), elsewhere / "home-link");
  // The link has a different path but leads to the same folder, so comparing the two paths as text
  // would not recognise it as home.
  for (const fs::path& root : {home.path(), elsewhere / "home-link"}) {
    ::testing::internal::CaptureStderr();
    const auto dir = ensure_project_data_dir(root);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(read_file(home / ".velna/config.json"), "{\"root_path\": null}");
    EXPECT_TRUE(fs::is_directory(home / ".velna.nosync"));
    // An empty data folder shows that nothing was moved or copied over from the user folder.
    EXPECT_TRUE(fs::is_empty(home / ".velna.nosync"));
  }
}

// Links where the data folder or the legacy folder would be: a linked
// legacy folder is not moved, and a data folder that is a link is refused,
// so nothing of the project's stores lands in the folder they lead to.
TEST_F(HomeFolder, LinksAreNeitherMovedNorUsedAsTheDataFolder) {
  TempDir home, root, linked_root, outside;
  set_home(home.str());
  outside.write("index.json", "the user's own");
  fs::create_directory_symlink(outside.path(), root / ".velna");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_project_data_dir(root.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_symlink(root / ".velna"));
  // symlink_status looks at the entry itself, so a link to a folder would fail here; a real folder
  // must have been made beside the legacy link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / ".velna.nosync")));

  fs::create_directory_symlink(outside.path(), linked_root / ".velna.nosync");
  const auto refused = ensure_project_data_dir(linked_root.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to create .velna.nosync directory: Link refused at .velna.nosync: Velna's own "
                             "files are never reached through a link");
  // Locking a file in the data folder meets the same refusal with the same text, so a caller
  // cannot get past it by going for the lock first.
  EXPECT_EQ(lock_data_file(linked_root.path(), "activity.json", true).error(), refused.error());
  // Counts the entries of the outside folder: index.json, put there at the start, is still the
  // only one, so no lock or store file was added through either link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velna
