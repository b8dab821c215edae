// The version store on real projects through `velna-cli --script`: a damaged
// blob is never handed out or written into a document, every file name the
// file system allows has a history, and two processes recording at once
// lose nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velna::testing::args;
using velna::testing::CliSession;
using velna::testing::read_file;
using velna::testing::TempDir;

std::string open_args(const TempDir& project) { return args({{"path", project.str()}}); }

json save_version(CliSession& cli, const std::string& path) {
  const std::string reply = cli.ok("create_file_version", args({{"filePath", path}, {"trigger", "direct_edit"}}));
  EXPECT_NE(reply, "") << cli.error("create_file_version", args({{"filePath", path}, {"trigger", "direct_edit"}}));
  return reply.empty() ? json() : json::parse(reply);
}

TEST(DamagedBlob, IsNeverRestoredNorShownAndASaveMendsIt) {
  TempDir home, project;
  project.write("notes/a.md", "the whole text of version one\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args(project)), "null");
  const json v1 = save_version(cli, "notes/a.md");
  project.write("notes/a.md", "version two\n");
  save_version(cli, "notes/a.md");

  const std::string hash = compute_content_hash("the whole text of version one\n");
  const fs::path blob = project / ".velna.nosync/content" / (hash + ".md");
  ASSERT_TRUE(fs::exists(blob));
  fs::resize_file(blob, 9);  // cut short, as by a full disk or a sync tool
  const std::string damaged = "Version content is damaged: " + hash;
  const json restore = {{"filePath", "notes/a.md"}, {"versionId", v1["version_id"]}};
  EXPECT_EQ(cli.error("restore_file_to_version", args(restore)), damaged);
  EXPECT_EQ(read_file(project / "notes/a.md"), "version two\n");
  EXPECT_EQ(cli.error("get_version_content", args(restore)), damaged);
  EXPECT_EQ(json::parse(cli.ok("get_file_versions", args({{"filePath", "notes/a.md"}}))).size(), 2u);

  // The same text saved again writes its blob afresh.
  project.write("notes/a.md", "the whole text of version one\n");
  save_version(cli, "notes/a.md");
  project.write("notes/a.md", "version three\n");
  ASSERT_NE(cli.ok("restore_file_to_version", args(restore)), "");
  EXPECT_EQ(read_file(project / "notes/a.md"), "the whole text of version one\n");
  EXPECT_EQ(cli.finish(), 0);
}

// Names whose percent-encoded form passes the 255 bytes of a file name.
TEST(LongNames, EveryNameTheFileSystemAllowsHasAHistory) {
  const std::string ukrainian = "Довідник_користувача_з_налаштування_синхронізації_нотаток.md";  // 57 letters
  const std::string deep = "Розділ/Підрозділ_з_довгою_назвою/" + ukrainian;
  const std::string thai = "คู่มือการใช้งานสำหรับผู้ใช้ใหม่ทุกคนที่ต้องการเรียนรู้.md";
  ASSERT_GT(ukrainian.size() * 3, 255u);
  TempDir home, project;
  for (const auto& path : {ukrainian, deep, thai}) project.write(path, "text of " + path + "\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args(project)), "null");
  for (const auto& path : {ukrainian, deep, thai}) {
    SCOPED_TRACE(path);
    save_version(cli, path);
    project.write(path, "second text of " + path + "\n");
    save_version(cli, path);
    const json listed = json::parse(cli.ok("get_file_versions", args({{"filePath", path}})));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["file_path"], path);
  }
  for (const auto& entry : fs::directory_iterator(project / ".velna.nosync/versions")) {
    EXPECT_LE(entry.path().filename().native().size(), 255u);
  }
  EXPECT_EQ(cli.ok("get_working_changes"), R"({"files_modified":[],"files_new":[],"files_deleted":[]})");

  // The history follows a rename, also from one long name to another.
  const std::string renamed = "Розділ/Новий_довідник_користувача_з_налаштування_синхронізації.md";
  ASSERT_EQ(cli.ok("rename_item", args({{"oldPath", ukrainian}, {"newPath", renamed}})), "null");
  EXPECT_EQ(json::parse(cli.ok("get_file_versions", args({{"filePath", renamed}}))).size(), 2u);
  EXPECT_EQ(cli.ok("get_file_versions", args({{"filePath", ukrainian}})), "[]");

  // Pruning keeps every blob a long-named history refers to.
  ASSERT_NE(cli.ok("prune_versions_manual"), "");
  EXPECT_EQ(json::parse(cli.ok("get_version_stats"))["files_with_history"], 3);
  const json restore = {{"filePath", thai},
                        {"versionId", json::parse(cli.ok("get_file_versions", args({{"filePath", thai}})))[1]["version_id"]}};
  ASSERT_NE(cli.ok("restore_file_to_version", args(restore)), "");
  EXPECT_EQ(read_file(project / thai), "text of " + thai + "\n");
  EXPECT_EQ(cli.finish(), 0);
}

// Two processes save versions of the same files at once: every version and
// every activity event of both is kept.
TEST(TwoProcesses, RecordingAtOnceLosesNothing) {
  TempDir home_a, home_b, project;
  project.write("shared.md", "shared\n");
  project.write("a.md", "a\n");
  project.write("b.md", "b\n");
  constexpr int kRounds = 40;
  auto run = [&](const TempDir& home, const std::string& own) {
    CliSession cli(home.str());
    ASSERT_EQ(cli.ok("set_root_path", open_args(project)), "null");
    for (int i = 0; i < kRounds; ++i) {
      save_version(cli, own);
      save_version(cli, "shared.md");
    }
    EXPECT_EQ(cli.finish(), 0);
  };
  std::thread a(run, std::cref(home_a), "a.md"), b(run, std::cref(home_b), "b.md");
  a.join();
  b.join();

  CliSession cli(home_a.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args(project)), "null");
  EXPECT_EQ(json::parse(cli.ok("get_file_versions", args({{"filePath", "shared.md"}}))).size(), 2u * kRounds);
  EXPECT_EQ(json::parse(cli.ok("get_file_versions", args({{"filePath", "a.md"}}))).size(), size_t{kRounds});
  EXPECT_EQ(json::parse(cli.ok("get_activity_feed")).size(), 4u * kRounds);
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
