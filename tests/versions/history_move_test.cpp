// Version history, named versions, activity and read records follow a
// renamed file or folder.
#include "versions/history_move.hpp"

#include <gtest/gtest.h>

#include "commands/project_file_bodies.hpp"
#include "files/project_fixture.hpp"
#include "version_fixture.hpp"
#include "versions/activity_feed.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::version_at;
using testing::VersionStoreTest;

// Keeps the order of the versions, so comparing ids checks the sorting as well as the content.
std::vector<std::string> ids_of(const std::vector<FileVersion>& versions) {
  std::vector<std::string> ids;
  for (const auto& v : versions) ids.push_back(v.version_id);
  return ids;
}

TEST_F(VersionStoreTest, AMergedHistoryStaysNewestFirst) {
  FileVersionIndex moving{{version_at("m3", "2024-03-03T00:00:00Z"), version_at("m2", "2024-02-02T00:00:00Z"),
                           version_at("m1", "2024-01-01T00:00:00Z")}, std::nullopt};
  FileVersionIndex there{{version_at("t2", "2024-02-15T00:00:00Z"), version_at("t1", "2023-12-01T00:00:00Z")}, std::nullopt};
  ASSERT_TRUE(save_version_index(root, "old.md", moving).ok());
  ASSERT_TRUE(save_version_index(root, "new.md", there).ok());

  // The result counts the versions that moved, 3, not the 5 that the merged index then holds.
  EXPECT_EQ(*rename_version_history(root, "old.md", "new.md"), 3u);
  const auto merged = load_version_index(root, "new.md")->versions;
  // The two histories interleave by time: t2 of 15 February falls between m3 of March and m2 of 2
  // February. Appending one list to the other would break this order.
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"m3", "t2", "m2", "m1", "t1"}));
  EXPECT_EQ(merged[0].file_path, "new.md");
  EXPECT_EQ(merged[1].file_path, "a.md");  // records already there keep theirs
  EXPECT_FALSE(fs::exists(data / "versions/old.md"));

  EXPECT_EQ(*rename_version_history(root, "nothing.md", "else.md"), 0u);
  EXPECT_FALSE(fs::exists(data / "versions/else.md"));
  // With equal paths the index must be neither merged with itself, which would give 10 versions,
  // nor deleted as the old folder.
  EXPECT_EQ(*rename_version_history(root, "new.md", "new.md"), 5u);  // in place, nothing renamed
  EXPECT_EQ(load_version_index(root, "new.md")->versions.size(), 5u);
}

TEST_F(VersionStoreTest, AMoveOntoADamagedIndexChangesNothing) {
  ASSERT_TRUE(save_version_index(root, "old.md", FileVersionIndex{{version_at("m1", "2024-01-01T00:00:00Z")}, std::nullopt}).ok());
  // The target's index has to be read before anything is moved. If the source were removed first,
  // a target that fails to parse would cost the file its history.
  testing::put(data / "versions/new.md/index.json", "{ broken");
  const auto moved = rename_version_history(root, "old.md", "new.md");
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(moved.error().starts_with("Failed to parse version index: "));
  EXPECT_EQ(load_version_index(root, "old.md")->versions.size(), 1u);
  // A path without a folder of its own is refused on either side of the move, and old.md must
  // outlast all of these attempts.
  for (const std::string bad : {"", ".", ".."}) {
    EXPECT_FALSE(rename_version_history(root, "old.md", bad).ok());
    EXPECT_FALSE(rename_version_history(root, bad, "x.md").ok());
  }
  EXPECT_TRUE(fs::exists(data / "versions/old.md/index.json"));
}

struct RenameWithHistory : testing::ProjectFixture {
  // Gives one file a text, a version, an activity event and a named version. The version comes
  // first because the other two need its id. A failed ASSERT leaves only this helper; the calling
  // test goes on.
  void version(const std::string& path) {
    write(path, "text of " + path);
    auto v = create_version(root, path, "text of " + path, local_user_source(), VersionTrigger::DirectEdit,
                            std::nullopt, std::nullopt);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(record_version_created(root, path, v->version_id, local_user_source(), "saved").ok());
    ASSERT_TRUE(add_named_version(root, path, v->version_id, "N", std::nullopt, std::nullopt).ok());
  }
  // Needs a path in every event: a proposal event has none, and dereferencing its empty file_path
  // would be undefined.
  std::set<std::string> activity_paths() const {
    std::set<std::string> paths;
    for (const auto& e : load_activity_feed(root).events) paths.insert(*e.file_path);
    return paths;
  }
  std::set<std::string> named_paths() const {
    std::set<std::string> paths;
    for (const auto& n : load_named_versions(root).named_versions) paths.insert(n.file_path);
    return paths;
  }
};

TEST_F(RenameWithHistory, AFolderMoveCarriesEveryVersionedFileBelowIt) {
  version("notes/a.md");
  version("notes/sub/b.md");
  // Shares the letters "notes" but lies outside the folder, so a plain prefix match would wrongly
  // move it.
  version("notes2/c.md");
  write("notes/plain.md", "no history");
  // One read record belongs to a file with versions and one to a file without, so the move can be
  // seen to treat them differently.
  write(".velna_reads.json",
        R"({"notes/a.md":{"read_at":"t","content_hash":"h","content":"A"},)"
        R"("notes/plain.md":{"read_at":"t","content_hash":"h","content":"P"}})");

  ASSERT_EQ(testing::outcome(rename_item(*state, "notes", "archive")), "ok");
  auto files = *list_versioned_files(root);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"archive/a.md", "archive/sub/b.md", "notes2/c.md"}));
  // The path is kept twice, in the folder's name and inside each record, and both have to change.
  EXPECT_EQ(load_version_index(root, "archive/sub/b.md")->versions[0].file_path, "archive/sub/b.md");
  const std::set<std::string> expected{"archive/a.md", "archive/sub/b.md", "notes2/c.md"};
  // Comparing whole sets also shows that no old path is left behind and that notes2/c.md is
  // untouched.
  EXPECT_EQ(named_paths(), expected);
  EXPECT_EQ(activity_paths(), expected);
  const std::string reads = testing::read_file(root / ".velna_reads.json");
  EXPECT_NE(reads.find("\"archive/a.md\""), std::string::npos) << reads;
  EXPECT_NE(reads.find("\"notes/plain.md\""), std::string::npos) << reads;  // no history: stays

  ASSERT_EQ(testing::outcome(rename_item(*state, "archive/a.md", "top.md")), "ok");
  EXPECT_EQ(load_version_index(root, "top.md")->versions.size(), 1u);
  // A file without an index loads as an empty history, not as an error, so this shows that the old
  // path kept nothing.
  EXPECT_TRUE(load_version_index(root, "archive/a.md")->versions.empty());
  EXPECT_TRUE(named_paths().contains("top.md"));
  EXPECT_TRUE(activity_paths().contains("top.md"));
}

}  // namespace
}  // namespace velna
