// Trials of velna-cli from outside: request lines holding any bytes, the
// file-system root offered as a project, temp files that a kill left in the
// per-user folder, and folder links shared many times over.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/link_chain.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::path_arg;
using velna::testing::run_cli;
using velna::testing::set_age_seconds;
using velna::testing::TempDir;

// Each line, whatever bytes it holds, gets exactly one reply, so the next
// request is still answered in step.
TEST(ScriptLines, EveryLineGetsExactlyOneReply) {
  using namespace std::string_literals;
  const std::vector<std::string> lines = {
      "\0"s,
      "{\"command\":\"get_platform\"}\0{\"command\":\"get_platform\"}"s,
      "{\"command\":\"get_platform\",\"args\":{\"x\":\"a\0b\"}}"s,
      "{\"command\":\"get_\0platform\"}"s,
      "\0\0\0\r"s,
      ""s,
      "   "s,
      "\xff\xfe{"s,
      "{\"command\":\"get_platform\"}\r"s,
  };
  TempDir home;
  CliSession cli(home.str());
  for (const auto& line : lines) {
    const std::string reply = cli.send_line(line);
    EXPECT_TRUE(reply.starts_with("{\"error\":") || reply.starts_with("{\"ok\":")) << reply;
    // The next request is answered by its own reply, not by a stale one.
    EXPECT_EQ(cli.send_line(R"({"command":"get_app_version"})"), R"({"ok":"1.0.5"})") << "after a line of "
                                                                                         << line.size() << " bytes";
  }
  EXPECT_EQ(cli.send_line("{\"command\":\"get_platform\"}\r"), R"({"ok":"linux"})");
  EXPECT_EQ(cli.finish(), 0);
}

TEST(FileSystemRoot, IsNeverOpenedAsAProject) {
  TempDir home, elsewhere;
  fs::create_directory_symlink("/", elsewhere / "to-root");
  CliSession cli(home.str());
  for (const std::string& path : std::vector<std::string>{"/", "//", "/.", (elsewhere / "to-root").string()}) {
    EXPECT_EQ(cli.error("set_root_path", path_arg(path)), "The file-system root cannot be opened as a project")
        << path;
  }
  EXPECT_EQ(cli.ok("get_root_path"), "null");
  // A root stored by an older version is refused before anything is written.
  fs::create_directories(home / ".velna");
  testing::write_file(home / ".velna/config.json", R"({"root_path": "/"})");
  EXPECT_EQ(cli.ok("reload_state"), "null");
  EXPECT_EQ(cli.error("initialize_project_if_needed"), "The file-system root cannot be opened as a project");
  EXPECT_EQ(cli.ok("restore_onboarding_files"), "null");
  EXPECT_FALSE(fs::exists("/Starter_Document.md"));
  EXPECT_FALSE(fs::exists("/.velna.nosync"));
  EXPECT_EQ(cli.finish(), 0);
}

TEST(StartupSweep, OrphanedTempFilesOfThePerUserFolderGoAtStart) {
  TempDir home;
  struct File {
    std::string name;
    double age_seconds;
    bool swept;
  };
  const std::vector<File> files = {
      {"config.json.tmp.4242.0", 120, true},
      {"preferences.json.tmp.17.3", 61.5, true},
      {"desktop_status.json.tmp.9.12", 3600, true},
      {"config.json.tmp.4242.1", 30, false},    // a write may still be under way
      {"mcp_status.json.tmp.5.5", 120, false},  // the connector's own
      {"notes.tmp.txt", 120, false},
      {"config.json", 120, false},
  };
  for (const auto& f : files) {
    home.write(".velna/" + f.name, "x");
    set_age_seconds(home / (".velna/" + f.name), f.age_seconds);
  }
  const auto run = run_cli(home.str(), {"get_platform"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(home / (".velna/" + f.name)), !f.swept) << f.name;
    EXPECT_EQ(run.err.find("Cleaned orphaned temp file: " + (home / (".velna/" + f.name)).string() + "\n") !=
                  std::string::npos,
              f.swept)
        << run.err;
  }
}

// Folders c0 .. c22 in a project, each holding a document and two links to
// the next: opening, listing and the first checkpoint all finish, and each
// linked folder is followed once.
TEST(SharedFolderLinks, ListingAndTheFirstCheckpointFinish) {
  constexpr int kDepth = 22;
  TempDir home, project;
  testing::make_shared_link_chain(project.path(), kDepth);
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", path_arg(project.str())), "null");
  const std::string tree = cli.ok("list_files_tree");
  ASSERT_FALSE(tree.empty());
  EXPECT_LT(tree.size(), 200'000u);
  const std::string init = cli.ok("initialize_project_if_needed");
  ASSERT_FALSE(init.empty()) << cli.error("initialize_project_if_needed");
  auto parsed = json::parse_value(init);
  ASSERT_TRUE(parsed.ok());
  const auto count = (*parsed)["checkpoint"]["file_count"];
  ASSERT_TRUE(count.is_number()) << init;
  // The three onboarding documents, each folder's document under its own path
  // and once more along one chain of links.
  EXPECT_GE(count.get<int>(), 3 + kDepth + 1);
  EXPECT_LE(count.get<int>(), 3 + 2 * (kDepth + 1));
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
