// A data folder that a sync client carried from another machine anyway (made
// before Velna could tell the client, or by a client it cannot tell) is read
// as outside input: the project opens, its notes' links are this machine's,
// and saving, history and the conflict review all work.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/documents.hpp"
#include "support/test_home.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CliSession;

TEST(CarriedData, AnotherMachinesDataFolderBreaksNothing) {
  testing::TestHome home;
  const fs::path laptop = home.dir().mkdir("laptop/notes");
  const fs::path desktop = home.dir().mkdir("desktop/notes");
  // The laptop's state of the notes, indexed and kept in its history.
  testing::write_file(laptop / "a.md", "# A\n\nSee [[b]].\n");
  testing::write_file(laptop / "b.md", "# B\n");
  {
    CliSession cli(home.dir().str());
    ASSERT_EQ(cli.ok("set_root_path", testing::path_arg(laptop.string())), "null");
    ASSERT_NE(cli.ok("rebuild_graph_index"), "");
    ASSERT_NE(cli.ok("create_file_version", testing::args({{"filePath", "a.md"}, {"trigger", "direct_edit"}})), "");
    EXPECT_EQ(cli.finish(), 0);
  }
  // The desktop's notes link otherwise; the laptop's data folder arrives.
  testing::write_file(desktop / "a.md", "# A\n\nSee [[c]].\n");
  testing::write_file(desktop / "c.md", "# C\n");
  testing::write_file(desktop / "a.sync-conflict-20261218-101010-ABCDEFG.md", "# A\n\nSee [[b]] and [[c]].\n");
  fs::copy(laptop / ".velna.nosync", desktop / ".velna.nosync", fs::copy_options::recursive);

  CliSession cli(home.dir().str());
  ASSERT_EQ(cli.ok("set_root_path", testing::path_arg(desktop.string())), "null");
  // As the page does after opening: the stored index is checked against the
  // notes, and brought up to date in the background.
  cli.ok("start_graph_rebuild", R"({"whenStale":true})");
  json backlinks;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    backlinks = json::parse(cli.ok("get_backlinks", testing::args({{"filePath", "c.md"}})));
    if (!backlinks.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(backlinks.size(), 1u) << backlinks;
  EXPECT_EQ(backlinks[0]["source"], "a.md") << backlinks;
  EXPECT_EQ(cli.ok("get_backlinks", testing::args({{"filePath", "b.md"}})), "[]");
  ASSERT_NE(cli.ok("write_file", testing::args({{"path", "c.md"}, {"content", "# C\n\nMore.\n"}})), "");
  ASSERT_NE(cli.ok("create_file_version", testing::args({{"filePath", "c.md"}, {"trigger", "direct_edit"}})), "");
  const auto conflicts = json::parse(cli.ok("list_sync_conflicts"));
  ASSERT_EQ(conflicts.size(), 1u);
  const auto p = json::parse(cli.ok("open_sync_conflict", testing::args({{"copy", conflicts[0]["copy"]}})));
  ASSERT_EQ(cli.ok("accept_proposal", testing::args({{"id", p["id"]}})), "null");
  EXPECT_NE(testing::read_file(desktop / "a.md").find("[[b]]"), std::string::npos);
  EXPECT_NE(testing::read_file(desktop / "a.md").find("[[c]]"), std::string::npos);
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
