// Semantic search end to end through `velna-cli --script` with the
// bag-of-words stand-in model: provision the model, rebuild, search, related
// files, edit and update, rename, close and reopen (the fast load).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_fixture.hpp"
#include "semantic_status.hpp"
#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::CliSession;
using testing::wait_until_settled;
using testing::json_string;
using testing::TempDir;

// Drives semantic search by sending commands to velna-cli and comparing its JSON answers, events
// and stored files. A session sets the root, makes the model available, starts a rebuild and waits
// until the status settles before it searches, because the rebuild command answers while indexing
// may still be running. The home folder keeps the model and the project folder keeps the index, so
// a second session on the same two folders shows what survives a restart. Counting events tells
// whether files were embedded again or merely loaded.
std::vector<std::string> search_files(CliSession& cli, const std::string& query) {
  const auto rows = nlohmann::json::parse(cli.ok("semantic_search", R"({"query":)" + json_string(query) + "}"));
  std::vector<std::string> files;
  for (const auto& r : rows) files.push_back(r["file_path"]);
  return files;
}

// Counts over the whole life of the session, not since the last command. The closing quote is part
// of the text searched for, so a name does not match a longer one that begins with it.
size_t count_events(const CliSession& cli, const std::string& name) {
  size_t n = 0;
  for (const auto& e : cli.events()) n += e.find("\"event\":\"" + name + "\"") != std::string::npos ? 1 : 0;
  return n;
}

class SemanticEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // ensure_model_available takes the model from this resource folder, and the program inherits
    // the variable.
    setenv("VELNA_RESOURCE_DIR", testing::stand_in_resources("bag_of_words").c_str(), 1);
    project.write("pets.md", "# Pets\nthe cat and the dog are pets\n");
    project.write("more_pets.md", "# Pets\nmy dog and my cat are pets\n");
    project.write("space.md", "# Space\nrockets orbit the moon and stars\n");
    project.write("garden.txt", "flowers and roses in the garden soil");
    project.write("sea/boats.md", "ships sail the ocean sea");
    // This file and the one in node_modules hold the words searched for later, so they would show
    // up in the results if those folders were indexed. That leaves five of the seven files.
    project.write(".hidden/secret.md", "cat cat cat");
    project.write("node_modules/dep.md", "cat dog");
  }
  void TearDown() override { unsetenv("VELNA_RESOURCE_DIR"); }
  std::string root_arg() const { return R"({"path":)" + json_string(project.str()) + "}"; }
  // One run of the program that provisions the model and indexes the
  // project; the number of files it started indexing.
  size_t index_in_one_session() {
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("set_root_path", root_arg()), "null");
    cli.ok("ensure_model_available");
    EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
    EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
    // Read once the index has settled, so no file can still be about to start.
    const size_t started = count_events(cli, "semantic-file-started");
    EXPECT_EQ(cli.finish(), 0);
    return started;
  }

  TempDir home, project;
};

TEST_F(SemanticEndToEnd, IndexSearchEditRenameAndReopen) {
  {
    CliSession cli(home.str());
    // The commands are tried in the wrong order first: without a root, then with a root but no
    // model. Each step has its own error, and the root is checked before the model.
    EXPECT_EQ(cli.error("rebuild_semantic_index"), "No root path set");
    EXPECT_EQ(cli.ok("get_semantic_index_status"),
              R"({"status":"NotAvailable","progress_current":0,"progress_total":0,"error":null})");
    EXPECT_EQ(cli.ok("set_root_path", root_arg()), "null");
    EXPECT_EQ(cli.error("rebuild_semantic_index"), "Model not available. Call ensure_model_available first.");
    EXPECT_EQ(cli.error("update_semantic_index", R"({"changedFiles":["pets.md"]})"), "Model not available");
    const fs::path model = home / ".velna/models/all-MiniLM-L6-v2";
    EXPECT_EQ(cli.ok("ensure_model_available"), json_string(model.string()));
    EXPECT_EQ(testing::read_file(model / "version.txt"), "all-MiniLM-L6-v2-q-v4");
    EXPECT_TRUE(fs::exists(model / "onnx/model.onnx"));

    EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
    const auto status = wait_until_settled(cli);
    EXPECT_EQ(status["status"], "Idle") << status.dump();
    // Five files: the two pet notes, space.md, garden.txt and sea/boats.md.
    EXPECT_EQ(status["progress_total"], 5);
    EXPECT_EQ(count_events(cli, "semantic-scan-paths"), 1u);
    EXPECT_EQ(count_events(cli, "semantic-file-started"), 5u);
    EXPECT_EQ(count_events(cli, "semantic-file-indexed"), 5u);

    auto found = search_files(cli, "cat dog");
    // Files that share no word with the query are left out, not ranked last.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], "more_pets.md");  // "my dog and my cat are pets": the closest bag of words
    EXPECT_EQ(found[1], "pets.md");
    const auto top = nlohmann::json::parse(cli.ok("semantic_search", R"({"query":"rockets moon","maxResults":1})"));
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0]["file_path"], "space.md");
    EXPECT_EQ(top[0]["heading"], "Space");
    // Lines count from zero, so a heading on the first line is 0.
    EXPECT_EQ(top[0]["start_line"], 0);
    EXPECT_EQ(top[0]["snippet"], "# Space\nrockets orbit the moon and stars");
    // A limit of zero gives an empty list, not an error and not the default number of results.
    EXPECT_EQ(cli.ok("semantic_search", R"({"query":"cat","maxResults":0})"), "[]");

    const auto related = nlohmann::json::parse(cli.ok("get_related_files", R"({"filePath":"pets.md"})"));
    ASSERT_FALSE(related.empty());
    // The file asked about is not listed as related to itself, although nothing is closer to it.
    EXPECT_EQ(related[0]["file_path"], "more_pets.md");
    EXPECT_EQ(cli.error("get_related_files", R"({"filePath":"nope.md"})"), "File not in semantic index: nope.md");
    EXPECT_EQ(cli.ok("scan_semantic_changes"), "[]");

    // An edit, then the incremental update the page sends after a save.
    project.write("pets.md", "# Pets\nrockets and stars and planets\n");
    // The scan only reports the change; it is the update that brings the index in line, after
    // which the scan is empty again.
    EXPECT_EQ(cli.ok("scan_semantic_changes"), R"(["pets.md"])");
    EXPECT_EQ(cli.ok("update_semantic_index", R"({"changedFiles":["pets.md"]})"), "null");
    EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
    // No other file holds this word, so the hit can only come from the new text.
    found = search_files(cli, "planets");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], "pets.md");
    EXPECT_EQ(cli.ok("scan_semantic_changes"), "[]");

    // A rename carries the entry (no new embedding) to the new key.
    EXPECT_EQ(cli.ok("rename_item", R"({"oldPath":"pets.md","newPath":"sea/pets.md"})"), "null");
    EXPECT_EQ(cli.ok("get_semantic_files_under_prefix", R"({"prefix":"sea/"})"), R"(["sea/boats.md","sea/pets.md"])");
    EXPECT_EQ(search_files(cli, "planets"), std::vector<std::string>{"sea/pets.md"});
    // The entry moved with its file, so the scan reports neither the old path as gone nor the new
    // one as changed.
    EXPECT_EQ(cli.ok("scan_semantic_changes"), "[]");

    EXPECT_EQ(cli.ok("clear_root_path"), "null");
    EXPECT_EQ(cli.ok("get_semantic_index_status"),
              R"({"status":"NotAvailable","progress_current":0,"progress_total":0,"error":null})");
    EXPECT_EQ(cli.error("semantic_search", R"({"query":"cat"})"), "Semantic index not loaded");
    // Without an index this command answers with an empty list, while the search gives an error.
    EXPECT_EQ(cli.ok("get_semantic_files_under_prefix", R"({"prefix":""})"), "[]");

    // Reopened unchanged: the fast load fills memory, nothing is embedded.
    EXPECT_EQ(cli.ok("set_root_path", root_arg()), "null");
    EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
    EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
    // Still the one event of the first rebuild in this session; a second would mean the project
    // was indexed again.
    EXPECT_EQ(count_events(cli, "semantic-scan-paths"), 1u);
    EXPECT_EQ(search_files(cli, "planets"), std::vector<std::string>{"sea/pets.md"});
    EXPECT_EQ(cli.finish(), 0);
  }
  // A new process: the stored index and both stores load without a rebuild.
  CliSession cli(home.str());
  // ensure_model_available is not called here, since the model from the earlier session is still
  // in the home folder.
  EXPECT_EQ(cli.ok("set_root_path", root_arg()), "null");
  EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
  EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
  EXPECT_EQ(count_events(cli, "semantic-scan-paths"), 0u);
  EXPECT_EQ(search_files(cli, "ocean ships"), std::vector<std::string>{"sea/boats.md"});
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(SemanticEndToEnd, DamagedStoresRebuildInsteadOfAnsweringNothing) {
  index_in_one_session();
  // Same header, records cut short: the header check passes, the read fails.
  const fs::path store = project / ".velna.nosync/semantic/embeddings.bin";
  // The undamaged bytes are kept to compare sizes at the end.
  const std::string bytes = testing::read_file(store);
  testing::write_file(store, bytes.substr(0, 16));
  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("set_root_path", root_arg()), "null");
  EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
  EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
  // Loading the cut store as an empty index would also end in Idle, so only a search that finds
  // something proves the rebuild.
  EXPECT_EQ(search_files(cli, "ocean ships"), std::vector<std::string>{"sea/boats.md"});
  // The same five files are indexed again, so the store must return to its full length.
  EXPECT_EQ(testing::read_file(store).size(), bytes.size());
}

TEST_F(SemanticEndToEnd, AChangeMadeWhileClosedIsAllTheNextOpenIndexes) {
  EXPECT_EQ(index_in_one_session(), 5u);
  // While closed: one note edited (its time from the fine clock, later than
  // the index), and a Markdown file that is not UTF-8, which is never indexed.
  project.write("space.md", "# Space\nships sail the ocean sea\n");
  testing::set_age_seconds(project / "space.md", 0);
  // The bytes e9 and e8 are accented letters in Latin-1, but neither is followed by the
  // continuation bytes UTF-8 requires.
  project.write("latin1.md", "caf\xe9 cr\xe8me");
  for (int open = 0; open < 2; ++open) {
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("set_root_path", root_arg()), "null");
    EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
    EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
    // The first open indexes the edited note alone; the next is the fast load.
    EXPECT_EQ(count_events(cli, "semantic-file-started"), open == 0 ? 1u : 0u);
    if (open == 0) {
      EXPECT_EQ(count_events(cli, "semantic-scan-paths"), 1u);
      bool listed = false;
      // The whole event is compared, so the list must hold space.md and nothing else, neither an
      // unchanged note nor latin1.md.
      for (const auto& e : cli.events()) listed = listed || e == R"({"event":"semantic-scan-paths","payload":["space.md"]})";
      EXPECT_TRUE(listed);
    }
    // Both files hold the same sentence, but the heading of space.md adds a word, which puts it
    // second.
    EXPECT_EQ(search_files(cli, "ocean ships"), (std::vector<std::string>{"sea/boats.md", "space.md"}));
    // The old text of space.md must be gone from the index, not merely joined by the new.
    EXPECT_EQ(search_files(cli, "rockets moon"), std::vector<std::string>{});
    // The file that cannot be indexed must not be reported as changed, or every open would find
    // work to do.
    EXPECT_EQ(cli.ok("scan_semantic_changes"), "[]");
    EXPECT_EQ(cli.finish(), 0);
  }
}

TEST_F(SemanticEndToEnd, OpeningAnotherProjectDropsTheFirstProjectsIndex) {
  TempDir other;
  other.write("only.md", "bread and cake recipe");
  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("set_root_path", root_arg()), "null");
  cli.ok("ensure_model_available");
  EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
  EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
  // The root changes without clear_root_path in between, so setting a new one has to drop the old
  // index by itself.
  EXPECT_EQ(cli.ok("set_root_path", R"({"path":)" + json_string(other.str()) + "}"), "null");
  EXPECT_EQ(cli.error("semantic_search", R"({"query":"cat dog"})"), "Semantic index not loaded");
  EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
  EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
  // These words occur only in the first project, so any hit would be left over from it. The model
  // is not set up again, since both projects share the one in the home folder.
  EXPECT_TRUE(search_files(cli, "cat dog").empty());
  EXPECT_EQ(search_files(cli, "bread"), std::vector<std::string>{"only.md"});
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
