// A project folder swapped for a link to a folder outside while commands run,
// end to end through `velna-cli --script`: whatever the commands answer,
// nothing outside is created, changed, removed or read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "../semantic/model_fixture.hpp"
#include "../semantic/semantic_status.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velna::testing::CliSession;
using velna::testing::snapshot;
using velna::testing::TempDir;

constexpr std::string_view kOutsideText = "the user's own words, kept outside the project\n";

struct LinkSwap : ::testing::Test {
  LinkSwap() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    // The outside folder holds files under the names the commands use.
    for (const char* name : {"deeper/edit.md", "deeper/gone.md", "deeper/new.md", "a.md", "x.md", "d.md", "b.md"}) {
      outside.write(name, kOutsideText);
    }
    // A name and a tag only the outside folder has.
    outside.write("inner/outside_only.md", std::string(kOutsideText) + "#outsidetag [[elsewhere]]\n");
  }

  // `sub` moves aside to `sub.real` and a link to the outside folder takes
  // its name; undo puts the folder back.
  void swap_in_link() const {
    ::rename((project / "sub").c_str(), (project / "sub.real").c_str());
    ::symlink(outside.str().c_str(), (project / "sub").c_str());
  }
  void swap_out_link() const {
    ::unlink((project / "sub").c_str());
    ::rename((project / "sub.real").c_str(), (project / "sub").c_str());
  }
  // `sub` flips between itself and the link until `stop`.
  std::thread start_flipping() {
    return std::thread([this] {
      while (!stop.load()) {
        swap_in_link();
        std::this_thread::yield();
        swap_out_link();
        ++flips;
        std::this_thread::yield();
      }
    });
  }

  TempDir home, project, outside;
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
};

// The accept stages large files first; the moment its staging folder
// appears, the folder its other changes name becomes a link.
TEST_F(LinkSwap, AnAcceptNeverWritesThroughAFolderSwappedWhileItRuns) {
  project.write("sub/deeper/edit.md", "before\n");
  project.write("sub/deeper/gone.md", "going\n");
  json changes = json::array();
  const std::string big(4 << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    changes.push_back({{"file_path", "big" + std::to_string(i) + ".md"}, {"operation", "create"},
                       {"description", "c"}, {"new_content", big}});
  }
  changes.push_back({{"file_path", "sub/deeper/new.md"}, {"operation", "create"}, {"description", "c"},
                     {"new_content", "created by the proposal\n"}});
  changes.push_back({{"file_path", "sub/deeper/edit.md"}, {"operation", "edit"}, {"description", "e"},
                     {"old_content", "before\n"}, {"new_content", "edited by the proposal\n"}});
  changes.push_back({{"file_path", "sub/deeper/gone.md"}, {"operation", "delete"}, {"description", "d"}});
  const json file = {{"proposals",
                      {{"p1",
                        {{"id", "p1"}, {"description", "race"}, {"timestamp", "2026-01-02T03:04:05Z"},
                         {"status", "pending"}, {"changes", changes}}}}}};
  project.write(".velna_proposals.json", file.dump());
  const auto before = snapshot(outside.path());

  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    const fs::path staging = project / ".velna_staging/p1";
    struct stat st{};
    while (!stop.load()) {
      if (::lstat(staging.c_str(), &st) == 0) {
        swap_in_link();
        swapped = true;
        return;
      }
    }
  });
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", json({{"path", project.str()}}).dump()), "null");
  const std::string reply = cli.call("accept_proposal", R"({"id":"p1"})");
  stop = true;
  swapper.join();
  EXPECT_EQ(cli.finish(), 0);

  ASSERT_TRUE(swapped) << "the staging folder was never seen: " << reply;
  EXPECT_EQ(snapshot(outside.path()), before) << reply;
  // The project's own folder kept its files or took the changes; nothing of
  // it went outside.
  EXPECT_TRUE(fs::exists(project / "sub.real/deeper/edit.md"));
}

// A folder flips between itself and a link to the outside folder while
// document commands keep naming paths inside it.
TEST_F(LinkSwap, DocumentCommandsNeverReachThroughAFolderThatFlips) {
  project.write("sub/a.md", "inside a\n");
  project.write("sub/x.md", "inside x\n");
  project.write("sub/links.md", "See [[one]].\n");
  outside.write("links.md", kOutsideText);
  const auto before = snapshot(outside.path());

  std::thread swapper = start_flipping();
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", json({{"path", project.str()}}).dump()), "null");
  const std::vector<std::pair<std::string, json>> commands = {
      {"write_file", {{"path", "sub/x.md"}, {"content", "written\n"}}},
      {"write_file", {{"path", "sub/d.md"}, {"content", "to delete\n"}}},
      {"read_file", {{"path", "sub/a.md"}}},
      {"read_file_binary", {{"path", "sub/x.md"}}},
      {"create_file_version", {{"filePath", "sub/x.md"}, {"trigger", "direct_edit"}}},
      {"create_folder", {{"path", "sub/made"}}},
      {"rename_item", {{"oldPath", "sub/a.md"}, {"newPath", "sub/b.md"}}},
      {"rename_item", {{"oldPath", "sub/b.md"}, {"newPath", "sub/a.md"}}},
      {"delete_item", {{"path", "sub/d.md"}}},
      {"delete_item", {{"path", "sub/made"}}},
      {"search_project", {{"query", "words"}, {"caseSensitive", false}, {"wholeWord", false}, {"searchId", "s"}}},
      {"search_project_file",
       {{"query", "words"}, {"caseSensitive", false}, {"wholeWord", false}, {"filePath", "sub/links.md"}, {"searchId", "s"}}},
      // The edits that read a note, change it and write it back.
      {"update_markdown_tags", {{"filePath", "sub/x.md"}, {"tags", {"t"}}}},
      {"update_wiki_link", {{"filePath", "sub/links.md"}, {"line", 0}, {"oldTarget", "one"}, {"newTarget", "two"}}},
      {"update_wiki_link", {{"filePath", "sub/links.md"}, {"line", 0}, {"oldTarget", "two"}, {"newTarget", "one"}}},
  };
  std::vector<std::string> leaks;
  for (int round = 0; round < 25; ++round) {
    for (const auto& [command, arguments] : commands) {
      const std::string reply = cli.call(command, arguments.dump());
      if (reply.find("user's own words") != std::string::npos) leaks.push_back(command + ": " + reply);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_GT(flips.load(), 0);
  EXPECT_EQ(snapshot(outside.path()), before);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

// Restores and imports put whole files in place: whatever they answer
// while a folder flips, nothing outside changes.
TEST_F(LinkSwap, RestoresAndImportsNeverWriteThroughAFolderThatFlips) {
  project.write("sub/x.md", "inside x\n");
  TempDir sources;
  sources.write("x.md", "imported\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", json({{"path", project.str()}}).dump()), "null");
  const auto version = json::parse(cli.ok("create_file_version", R"({"filePath":"sub/x.md","trigger":"direct_edit"})"));
  const auto checkpoint = json::parse(cli.ok("create_checkpoint", R"({"trigger":"manual"})"));
  project.write("sub/x.md", "changed\n");
  const auto before = snapshot(outside.path());

  std::thread swapper = start_flipping();
  const std::vector<std::pair<std::string, json>> commands = {
      {"restore_file_to_version", {{"filePath", "sub/x.md"}, {"versionId", version["version_id"]}}},
      {"restore_file_to_version_before", {{"filePath", "sub/x.md"}, {"versionId", version["version_id"]}}},
      {"restore_file_from_checkpoint", {{"checkpointId", checkpoint["id"]}, {"filePath", "sub/x.md"}}},
      {"import_external_files", {{"sourcePaths", {(sources.path() / "x.md").string()}}, {"destFolder", "sub"}}},
  };
  for (int round = 0; round < 40; ++round) {
    for (const auto& [command, arguments] : commands) (void)cli.call(command, arguments.dump());
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_GT(flips.load(), 0);
  EXPECT_EQ(snapshot(outside.path()), before);
}

// A folder flips between itself and a link to the outside folder while the
// tree is listed, the graph rebuilt and the semantic index rebuilt: no reply
// carries an outside file's name or text.
TEST_F(LinkSwap, ListingGraphAndIndexNeverReadThroughAFolderThatFlips) {
  ::setenv("VELNA_RESOURCE_DIR", testing::stand_in_resources("bag_of_words").c_str(), 1);
  project.write("sub/a.md", "inside a\n");
  project.write("sub/x.md", "inside x #insidetag\n");
  project.write("sub/inner/c.md", "inside c\n");
  const auto before = snapshot(outside.path());

  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", json({{"path", project.str()}}).dump()), "null");
  cli.ok("ensure_model_available");
  std::thread swapper = start_flipping();
  const std::vector<std::pair<std::string, json>> commands = {
      {"list_files_tree", json::object()},
      {"list_files_tree", {{"subpath", "sub"}}},
      {"list_files", {{"subpath", "sub/inner"}}},
      {"rebuild_graph_index", json::object()},
      {"get_graph_index", json::object()},
      {"rebuild_semantic_index", json::object()},
  };
  std::vector<std::string> leaks;
  const auto look = [&](const std::string& command, const std::string& reply) {
    for (const char* outside_mark : {"user's own words", "outside_only", "outsidetag"}) {
      if (reply.find(outside_mark) != std::string::npos) leaks.push_back(command + ": " + reply);
    }
  };
  for (int round = 0; round < 25; ++round) {
    for (const auto& [command, arguments] : commands) look(command, cli.call(command, arguments.dump()));
    testing::wait_until_settled(cli);
    look("semantic_search", cli.call("semantic_search", R"({"query":"the user's own words kept outside"})"));
  }
  stop = true;
  swapper.join();
  ::unsetenv("VELNA_RESOURCE_DIR");
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_GT(flips.load(), 0);
  EXPECT_EQ(snapshot(outside.path()), before);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

}  // namespace
}  // namespace velna
