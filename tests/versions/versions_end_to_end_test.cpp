// Saving, listing, comparing, restoring, naming, pruning and renaming a
// versioned file, end to end through `velna-cli --script`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velna::testing::args;
using velna::testing::CliSession;
using velna::testing::read_file;
using velna::testing::TempDir;

// The steps share one project and build on each other: later counts, parents and feed entries
// depend on exactly the versions saved before them.
TEST(VersionsEndToEnd, SaveCompareRestoreNamePruneAndRename) {
  TempDir home, project;
  project.write("notes/a.md", "first\n");
  CliSession cli(home.str());
  EXPECT_EQ(cli.error("get_file_versions", args({{"filePath", "notes/a.md"}})), "No root path set");
  ASSERT_EQ(cli.ok("set_root_path", args({{"path", project.str()}})), "null");

  const json v1 = json::parse(cli.ok("create_file_version",
                                     args({{"filePath", "notes/a.md"}, {"trigger", "direct_edit"}, {"description", "One"}})));
  project.write("notes/a.md", "second\n");
  const json v2 = json::parse(cli.ok("create_file_version", args({{"filePath", "notes/a.md"}, {"trigger", "session_end"}})));
  EXPECT_EQ(v2["parent_version"], v1["version_id"]);
  EXPECT_EQ(v2["description"], nullptr);
  // Triggers match by exact case. The refused call records nothing, as the list of two below
  // confirms.
  EXPECT_EQ(cli.error("create_file_version", args({{"filePath", "notes/a.md"}, {"trigger", "Session_End"}})),
            "Unknown trigger: Session_End");

  const json listed = json::parse(cli.ok("get_file_versions", args({{"filePath", "notes/a.md"}})));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["version_id"], v2["version_id"]);
  // A limit of zero means no versions, not an unlimited list.
  EXPECT_EQ(cli.ok("get_file_versions", args({{"filePath", "notes/a.md"}, {"limit", 0}})), "[]");
  // Replies are JSON, so the text comes back as a quoted string with its newline escaped.
  EXPECT_EQ(cli.ok("get_version_content", args({{"filePath", "notes/a.md"}, {"versionId", v1["version_id"]}})),
            "\"first\\n\"");
  // A file without history is an ordinary answer, false or null, not an error.
  EXPECT_EQ(cli.ok("has_file_versions", args({{"filePath", "notes/b.md"}})), "false");
  EXPECT_EQ(cli.ok("get_latest_version", args({{"filePath", "notes/b.md"}})), "null");

  const json restored =
      json::parse(cli.ok("restore_file_to_version", args({{"filePath", "notes/a.md"}, {"versionId", v1["version_id"]}})));
  // Restoring records a third version, described after the one it came from. As its content equals
  // the file now on disk, the working changes below are empty.
  EXPECT_EQ(restored["description"], "Restored: One");
  EXPECT_EQ(read_file(project / "notes/a.md"), "first\n");
  EXPECT_EQ(cli.ok("get_working_changes"), R"({"files_modified":[],"files_new":[],"files_deleted":[]})");

  const json named = json::parse(cli.ok("create_named_version", args({{"filePath", "notes/a.md"},
                                                                      {"versionId", v1["version_id"]},
                                                                      {"name", "Keeper"},
                                                                      {"color", "blue"}})));
  EXPECT_EQ(named["label"], nullptr);
  // A name is unique within the file, not within one version: v2 can't take the name v1 already
  // has.
  EXPECT_EQ(cli.error("create_named_version",
                      args({{"filePath", "notes/a.md"}, {"versionId", v2["version_id"]}, {"name", "Keeper"}})),
            "Named version 'Keeper' already exists for file 'notes/a.md'");

  // Keep one unnamed version per file: the newest stays, the named one is protected.
  ASSERT_EQ(cli.ok("save_preferences", R"({"preferences":{"version_pruning":{"enabled":false,"recent_hours":0,)"
                                       R"("daily_retention_days":0,"weekly_retention_weeks":0,)"
                                       R"("max_versions_per_file":1,"max_total_size_mb":100}}})"),
            "null");
  // Manual pruning runs although the preference is disabled. Of the three versions, the restored
  // one is newest and v1 is named, so only v2 goes, and with it the 7 bytes of "second\n".
  EXPECT_EQ(cli.ok("prune_versions_manual"),
            R"({"versions_deleted":1,"content_files_deleted":1,"bytes_freed":7,"versions_remaining":2,"warning":null})");
  // The two versions left, v1 and the restored one, have the same text and so share one 6-byte
  // blob.
  EXPECT_EQ(cli.ok("get_version_stats"),
            R"({"total_versions":2,"unique_content_files":1,"total_size_bytes":6,"files_with_history":1,)"
            R"("named_versions_count":1})");

  // Renaming a folder carries along the histories of the files in it: records, named versions and
  // activity events all change to the new path, and the old path is left with none.
  ASSERT_EQ(cli.ok("rename_item", args({{"oldPath", "notes"}, {"newPath", "archive"}})), "null");
  const json moved = json::parse(cli.ok("get_file_versions", args({{"filePath", "archive/a.md"}})));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0]["file_path"], "archive/a.md");
  EXPECT_EQ(cli.ok("get_file_versions", args({{"filePath", "notes/a.md"}})), "[]");
  EXPECT_EQ(json::parse(cli.ok("get_named_versions", args({{"filePath", "archive/a.md"}})))[0]["id"], named["id"]);
  // The feed runs newest first. Both events were recorded under notes/a.md, before the rename, and
  // neither the pruning nor the rename has put an event above them.
  const json feed = json::parse(cli.ok("get_activity_feed", args({{"limit", 2}})));
  ASSERT_EQ(feed.size(), 2u);
  EXPECT_EQ(feed[0]["activity_type"], "named_version_created");
  EXPECT_EQ(feed[0]["file_path"], "archive/a.md");
  EXPECT_EQ(feed[1]["activity_type"], "file_restored");
  EXPECT_EQ(cli.error("get_file_versions", args({{"filePath", "../x.md"}})), "Path escapes project root: ../x.md");
  // The calls refused along the way don't change the exit status.
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
