// Links placed where the project's stores keep their folders, end to end
// through `velna-cli --script`: whatever the commands answer, nothing outside
// the project is created, changed or removed, and the stores that meet the
// link say so instead of writing through it.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/documents.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velna::testing::CliSession;
using velna::testing::read_file;
using velna::testing::snapshot;
using velna::testing::TempDir;

std::string args(const json& value) { return value.dump(); }

struct StoreLinks : ::testing::TestWithParam<const char*> {
  StoreLinks() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    // What a user's folder may hold under the names the stores use.
    for (const char* name : {"index.json", "activity.json", "named_versions.json", "graph_index.json",
                             "restore_events.json", "chunks.bin", "embeddings.bin", "k/index.json"}) {
      outside.write(name, std::string("the user's own ") + name);
    }
    outside.write(compute_content_hash("decoy") + ".md", "decoy");
    outside.write(sha256_hex("decoy text") + ".txt", "decoy text");
    project.write("notes/a.md", "# A\nfirst\n");
    project.write("notes/b.md", "# B\nsee [[a]]\n");
    project.write("report.pdf", testing::make_pdf({{"Quarterly numbers"}}));
    const fs::path store = project / GetParam();
    fs::create_directories(store.parent_path());
    fs::create_directory_symlink(outside.path(), store);
  }
  TempDir home, project, outside;
};

TEST_P(StoreLinks, NothingOutsideIsTouchedAndTheLinkIsRefused) {
  const auto before = snapshot(outside.path());
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", args({{"path", project.str()}})), "null");
  const std::vector<std::pair<std::string, json>> commands = {
      {"write_file", {{"path", "notes/a.md"}, {"content", "# A\nsecond\n"}}},
      {"create_file_version", {{"filePath", "notes/a.md"}, {"trigger", "direct_edit"}}},
      {"create_checkpoint", {{"trigger", "manual"}}},
      {"get_all_checkpoints", json::object()},
      {"extract_pdf_text", {{"path", "report.pdf"}}},
      {"rename_item", {{"oldPath", "notes/b.md"}, {"newPath", "notes/c.md"}}},
      {"rename_item", {{"oldPath", "notes"}, {"newPath", "archive"}}},
      {"delete_item", {{"path", "archive/c.md"}}},
      {"delete_item", {{"path", "report.pdf"}}},
      {"get_activity_feed", json::object()},
      {"get_version_stats", json::object()},
      {"prune_versions_manual", json::object()},
      {"prune_checkpoints_manual", json::object()},
      {"get_working_changes", json::object()},
  };
  std::vector<std::string> refusals;
  for (const auto& [command, arguments] : commands) {
    const std::string reply = cli.call(command, args(arguments));
    if (reply.find("Link refused at ") != std::string::npos) refusals.push_back(command);
  }
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(snapshot(outside.path()), before);
  // The document writes themselves went through.
  EXPECT_EQ(read_file(project / "archive/a.md"), "# A\nsecond\n");
  // The stores these commands keep met the link and said so (nothing here
  // writes the semantic store: its writers have their own test).
  if (std::string_view(GetParam()) != ".velna.nosync/semantic") {
    EXPECT_TRUE(!refusals.empty() || cli.stderr_text().find("Link refused at ") != std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(EachStore, StoreLinks,
                         ::testing::Values(".velna.nosync", ".velna.nosync/versions", ".velna.nosync/content",
                                           ".velna.nosync/checkpoints", ".velna.nosync/text_cache",
                                           ".velna.nosync/text_cache/content", ".velna.nosync/semantic"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace velna
