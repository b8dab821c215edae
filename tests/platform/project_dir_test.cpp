// The project folder handle: paths resolved beneath the root by descriptors,
// with links refused or kept inside, by openat2 and by the component walk
// alike, also while a folder is swapped for a link by another thread.
#include "platform/project_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Every test runs twice: with openat2, and with the component walk alone.
class ProjectDirTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch takes no handle, so it acts on more than this object: it is set before the project
  // is opened, and the destructor turns it off for the tests that follow.
  ProjectDirTest() {
    use_component_walk_only(GetParam());
    project.write("docs/a.md", "inside");
    project.write(".velna.nosync/versions/k/index.json", "{}");
    outside.write("secret.md", "outside");
    fs::create_directory_symlink("docs", root() / "rel_link");
    fs::create_directory_symlink(root() / "docs", root() / "abs_link");
    fs::create_directory_symlink(outside.path(), root() / "out_link");
    // A link's target is read from the folder that holds the link: from "docs", the first ".." is
    // the root and the second is its parent, so this one leads out.
    fs::create_directory_symlink("../..", root() / "docs/up_link");
    // The link names itself, so following it never ends.
    fs::create_symlink("loop", root() / "loop");
    fs::create_symlink("a.md", root() / "docs/file_link.md");
    fs::create_symlink(outside / "secret.md", root() / "docs/out_file.md");
    dir = std::move(*open_project_dir(root()));
  }
  ~ProjectDirTest() override { use_component_walk_only(false); }

  const fs::path& root() const { return project.path(); }
  // Nothing outside the project changed.
  void expect_outside_untouched() {
    // Counts what is there as well as reading the file, so a stray temp file or folder would be
    // noticed. The expected count of one fits only tests that add nothing to the outside folder.
    size_t entries = 0;
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(read_file(outside / "secret.md"), "outside");
  }

  TempDir project, outside;
  ProjectDir dir;
};

// Turns a failed read into text, so a comparison prints the reason. The result passed in must hold
// an opened file.
std::string read_opened(Result<Opened>& opened) {
  auto bytes = read_all_from(opened->fd.fd);
  return bytes ? *bytes : "error: " + bytes.error();
}

struct OpenCase {
  const char* path;
  Links links;
  int code;               // 0: opens
  const char* found_at;   // where it was found, when it opens
};

TEST_P(ProjectDirTest, OpensByTheRuleOfItsLinks) {
  // With Links::None a link on the way gives ELOOP, wherever it leads. With Links::Inside links
  // are followed, and the answer is EXDEV once the path would leave the root; a link that leads
  // back to itself still gives ELOOP.
  const OpenCase cases[] = {
      {"docs/a.md", Links::None, 0, "docs/a.md"},
      {"./docs//a.md", Links::None, 0, "docs/a.md"},
      {"rel_link/a.md", Links::None, ELOOP, nullptr},
      {"rel_link/a.md", Links::Inside, 0, "docs/a.md"},
      {"abs_link/a.md", Links::Inside, 0, "docs/a.md"},  // absolute, but naming a place inside
      {"docs/file_link.md", Links::Inside, 0, "docs/a.md"},
      {"docs/file_link.md", Links::None, ELOOP, nullptr},
      {"out_link/secret.md", Links::Inside, EXDEV, nullptr},
      {"out_link/secret.md", Links::None, ELOOP, nullptr},
      {"docs/out_file.md", Links::Inside, EXDEV, nullptr},
      {"docs/up_link/x", Links::Inside, EXDEV, nullptr},  // ".." never climbs above the root
      {"docs/../docs/a.md", Links::Inside, 0, "docs/a.md"},
      {"../x", Links::Inside, EXDEV, nullptr},
      {"loop", Links::Inside, ELOOP, nullptr},
      {"missing.md", Links::Inside, ENOENT, nullptr},
      {"docs/a.md/x", Links::None, ENOTDIR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_file(dir, c.path, c.links);
    if (c.code == 0) {
      ASSERT_TRUE(opened) << opened.error();
      // The reported path is relative to the root with links and dots resolved, so "rel_link/a.md"
      // is found at "docs/a.md".
      EXPECT_EQ(opened->path, c.found_at);
      EXPECT_EQ(read_opened(opened), "inside");
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error_code(), c.code) << opened.error();
    }
  }
  expect_outside_untouched();
}

TEST_P(ProjectDirTest, RefusalsSayWhereTheLinkIs) {
  // The real folder made by the constructor has to go first, since a link cannot be created over
  // an existing name.
  fs::remove_all(root() / ".velna.nosync/versions");
  fs::create_directory_symlink(outside.path(), root() / ".velna.nosync/versions");
  auto written = replace_file(dir, ".velna.nosync/versions/k/index.json", "x", Links::None);
  ASSERT_FALSE(written);
  // The message names the path only as far as the link, not the whole path that was asked for.
  EXPECT_EQ(written.error(),
            "Link refused at .velna.nosync/versions: Velna's own files are never reached through a link");
  auto escaped = open_file(dir, "out_link/secret.md", Links::Inside);
  EXPECT_EQ(escaped.error(), "Link leads outside the project: out_link");
  expect_outside_untouched();
}

TEST_P(ProjectDirTest, AbsoluteLinksMayNameTheRootByItsResolvedPath) {
  // The project opened through a link: absolute links inside it may use
  // either spelling of the root.
  TempDir holder;
  fs::create_directory_symlink(root(), holder / "via");
  // The target is absolute and spelled through "via", so by text it does not lie beneath the real
  // path of the root, although it names the project's own "docs".
  fs::create_directory_symlink(holder / "via" / "docs", root() / "by_link_name");
  auto through = open_project_dir(holder / "via");
  ASSERT_TRUE(through);
  for (const char* rel : {"abs_link/a.md", "by_link_name/a.md"}) {
    auto opened = open_file(*through, rel, Links::Inside);
    ASSERT_TRUE(opened) << rel << ": " << opened.error();
    EXPECT_EQ(opened->path, "docs/a.md");
  }
}

TEST_P(ProjectDirTest, WritesNeverLeaveTheProject) {
  using Op = std::function<Status()>;
  // Each operation is held as a function and runs only in the loop below, so the outside folder
  // can be checked after each one. They share one project, and a refused operation must leave it
  // fit for the next.
  const std::pair<const char*, Op> ops[] = {
      {"replace through a link", [&] { return replace_file(dir, "out_link/new.md", "x", Links::Inside); }},
      {"replace a linked store", [&] { return replace_file(dir, "out_link/secret.md", "x", Links::None); }},
      {"make folders", [&] { return make_folders(dir, "out_link/a/b", Links::Inside).ok() ? Status{} : fail("no"); }},
      {"make a folder", [&] { return make_folder(dir, "out_link/a", Links::Inside); }},
      {"rename into", [&] { return rename_entry(dir, "docs/a.md", "out_link/a.md", Links::Inside, false); }},
      {"rename out of", [&] { return rename_entry(dir, "out_link/secret.md", "docs/s.md", Links::Inside, false); }},
      {"remove", [&] { return remove_file(dir, "out_link/secret.md", Links::Inside); }},
      {"remove a tree", [&] { return remove_tree(dir, "out_link/secret.md", Links::Inside); }},
      {"climb by ..", [&] { return remove_file(dir, "docs/up_link/secret.md", Links::Inside); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(op());
    expect_outside_untouched();
  }
  // The refused rename must not have taken its source away either.
  EXPECT_EQ(read_file(root() / "docs/a.md"), "inside");
}

TEST_P(ProjectDirTest, LinksThemselvesAreRemovedAndRenamedNotWhatTheyName) {
  // "docs" now holds links that lead out of the project, and removing the tree must delete the
  // links without entering them. Links::None does not get in the way, as it concerns the path to
  // "docs", which has no link in it.
  fs::create_directory_symlink(outside.path(), root() / "docs/inner_out");
  ASSERT_TRUE(remove_tree(dir, "docs", Links::None));
  EXPECT_FALSE(fs::exists(root() / "docs"));
  ASSERT_TRUE(remove_file(dir, "out_link", Links::None));
  EXPECT_FALSE(fs::is_symlink(root() / "out_link"));
  ASSERT_TRUE(rename_entry(dir, "loop", "loop2", Links::None, false));
  // The renamed link still names "loop", which is gone. A plain existence check would follow it
  // and answer false, so the link itself is examined.
  EXPECT_TRUE(fs::is_symlink(root() / "loop2"));
  expect_outside_untouched();
}

TEST_P(ProjectDirTest, FoldersAreMadeBeneathAndListed) {
  std::vector<std::string> created;
  auto made = make_folders(dir, "new/deeper/deepest", Links::None, &created);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, "new/deeper/deepest");
  // Created folders are reported from the outermost inwards, each as a path from the root.
  EXPECT_EQ(created, (std::vector<std::string>{"new", "new/deeper", "new/deeper/deepest"}));
  ASSERT_TRUE(replace_file(dir, "new/deeper/deepest/f.json", "{}", Links::None));
  EXPECT_EQ(read_file(root() / "new/deeper/deepest/f.json"), "{}");

  // The link is followed, so the new folder is made in "docs" and reported there. "docs" already
  // exists, which is no error for make_folders.
  auto again = make_folders(dir, "rel_link/sub", Links::Inside, &created);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path, "docs/sub");
  EXPECT_TRUE(fs::is_directory(root() / "docs/sub"));
  EXPECT_FALSE(make_folders(dir, "rel_link/other", Links::None));
  // The refusal comes before anything is made at the place the link names.
  EXPECT_FALSE(fs::exists(root() / "docs/other"));

  // Unlike make_folders, making a single folder fails when the name is already taken.
  EXPECT_EQ(make_folder(dir, "docs", Links::None).error_code(), EEXIST);
  auto listed = list_folder(dir, "rel_link", Links::Inside);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  // The mark shows the type of the entry itself: links appear as links, not as what they name. The
  // names are sorted afterwards because a folder is read in no fixed order.
  for (const auto& e : *listed) names.push_back(e.name + (e.type == DT_LNK ? "@" : e.type == DT_DIR ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "file_link.md@", "out_file.md@", "sub/", "up_link@"}));
}

// The last argument decides: with false an existing target gives EEXIST and keeps its text, with
// true it is replaced.
TEST_P(ProjectDirTest, RenameWithoutReplaceKeepsWhatIsThere) {
  project.write("docs/b.md", "b");
  auto renamed = rename_entry(dir, "docs/a.md", "docs/b.md", Links::None, false);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error_code(), EEXIST);
  EXPECT_EQ(read_file(root() / "docs/b.md"), "b");
  ASSERT_TRUE(rename_entry(dir, "docs/a.md", "docs/b.md", Links::None, true));
  EXPECT_EQ(read_file(root() / "docs/b.md"), "inside");
}

TEST_P(ProjectDirTest, StatFollowsTheLastLinkOnlyWhenAsked) {
  // The last argument says whether a link at the end of the path is followed. Without it the
  // link's own mode comes back; with it the target's, and a target outside the project is then
  // refused with EXDEV.
  auto link = stat_entry(dir, "docs/file_link.md", Links::Inside, false);
  ASSERT_TRUE(link);
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto target = stat_entry(dir, "docs/file_link.md", Links::Inside, true);
  ASSERT_TRUE(target);
  EXPECT_TRUE(S_ISREG(target->st_mode));
  EXPECT_EQ(stat_entry(dir, "docs/out_file.md", Links::Inside, true).error_code(), EXDEV);
  EXPECT_EQ(stat_entry(dir, "nothing", Links::Inside, false).error_code(), ENOENT);
}

// A document replaced through a link: the file the link names is replaced,
// the link stays.
TEST_P(ProjectDirTest, ReplacingTheTargetOfALinkKeepsTheLink) {
  // The parent returned is that of the file the link finally names, not of the link, so the temp
  // file below is made beside "a.md" and takes its name from it.
  auto parent = open_parent_of_target(dir, "docs/file_link.md", Links::Inside);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->path, "docs/a.md");
  auto temp = create_temp_beside(parent->dir.fd, parent->name, std::nullopt, TempStyle::Document);
  ASSERT_TRUE(temp);
  EXPECT_TRUE(temp->temp_name.starts_with(".a.md.tmp.")) << temp->temp_name;
  ASSERT_TRUE(replace_with(*temp, "new"));
  EXPECT_TRUE(fs::is_symlink(root() / "docs/file_link.md"));
  EXPECT_EQ(read_file(root() / "docs/a.md"), "new");
}

// While one thread writes, creates, renames and removes below "sub", another
// keeps swapping "sub" for a link to a folder outside. Whatever each call
// answers, nothing outside the project is ever created, changed or removed.
TEST_P(ProjectDirTest, FolderSwappedForALinkMidWayNeverRedirectsTheWork) {
  // Both sides have the same "deeper/keep.md", so a call that was led through the link would find
  // a matching place outside and do its damage there instead of just failing.
  project.write("sub/deeper/keep.md", "keep");
  outside.write("deeper/keep.md", "outside keep");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // "sub" is the name the calls use; the real folder waits under "sub.real" while the link has
    // its place, and the link under "sub.link" the rest of the time.
    const fs::path sub = root() / "sub", aside = root() / "sub.real", link = root() / "sub.link";
    fs::create_directory_symlink(outside.path(), link);
    while (!done) {
      // Each swap is two renames, so "sub" is always one or the other.
      ::rename(sub.c_str(), aside.c_str());
      ::rename(link.c_str(), sub.c_str());
      std::this_thread::yield();
      ::rename(sub.c_str(), link.c_str());
      ::rename(aside.c_str(), sub.c_str());
    }
  });
  // The rounds alternate between the two link rules. Results are dropped because each call may
  // succeed or fail, depending on where the swap stands at that moment.
  for (int i = 0; i < 400; ++i) {
    const Links links = i % 2 ? Links::Inside : Links::None;
    (void)replace_file(dir, "sub/deeper/new.md", "new", links);
    (void)replace_file(dir, "sub/deeper/keep.md", "overwritten", links);
    (void)make_folders(dir, "sub/deeper/made", links);
    (void)rename_entry(dir, "sub/deeper/new.md", "sub/deeper/moved.md", links, true);
    (void)remove_file(dir, "sub/deeper/moved.md", links);
    (void)remove_tree(dir, "sub/deeper/made", links);
  }
  // The swapper loops until this is set, so it must come before the join or the join would wait
  // forever.
  done = true;
  swapper.join();
  // Counted only after the join, when nothing is moving any more. The shared check expects a
  // single entry, so this test does its own count.
  size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(outside.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // secret.md, deeper/, deeper/keep.md
  EXPECT_EQ(read_file(outside / "deeper/keep.md"), "outside keep");
  EXPECT_EQ(read_file(outside / "secret.md"), "outside");
}

// The parameter goes to use_component_walk_only, so false runs as "Openat2" and true as
// "ComponentWalk".
INSTANTIATE_TEST_SUITE_P(Resolution, ProjectDirTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// A store temp name is the file name, ".tmp.", the process id, a dot and a number that grows by
// one: if the first ends in 7, the second ends in 8.
TEST(TempBeside, StoreNamesAreNumberedAndLeaveNothingWhenDropped) {
  TempDir d;
  UniqueFd folder(::open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto first = create_temp_beside(folder.fd, "index.json", std::nullopt, TempStyle::Store);
  auto second = create_temp_beside(folder.fd, "index.json", std::nullopt, TempStyle::Store);
  ASSERT_TRUE(first && second);
  const std::string prefix = "index.json.tmp." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(first->temp_name.starts_with(prefix)) << first->temp_name;
  EXPECT_EQ(second->temp_name, prefix + std::to_string(std::stoull(first->temp_name.substr(prefix.size())) + 1));
  { TempBeside dropped = std::move(*first); }
  // The first temp file was removed when its object went out of scope, while the second object is
  // still alive and keeps its file.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);  // the second's

  // A new file never replaces one that is there.
  auto fresh = create_temp_beside(folder.fd, "taken.json", std::nullopt, TempStyle::Store);
  // The temp file is made while the name is still free and the other file appears afterwards, so
  // the clash has to be noticed when the file is placed, not when the temp is created.
  ASSERT_TRUE(fresh);
  testing::write_file(d / "taken.json", "first");
  EXPECT_EQ(place_new_with(*fresh, "second").error_code(), EEXIST);
  EXPECT_EQ(read_file(d / "taken.json"), "first");

  // A document's temp name stays within one file name.
  const std::string long_name(250, 'x');
  // A document's temp name adds a leading dot and ".tmp." to the file name. With 250 letters that
  // is already 256 bytes, over the usual limit of 255, so the name has to be shortened to fit.
  auto doc = create_temp_beside(folder.fd, long_name, std::nullopt, TempStyle::Document);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_LE(doc->temp_name.size(), 255u);
}

}  // namespace
}  // namespace velna
