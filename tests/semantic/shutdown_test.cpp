// Quitting at any moment of the background work. On a project of a few
// thousand linked notes a semantic rebuild and a graph rebuild run (with a
// text-cache scan beside them) and are cut short, at random moments and many
// times, by each way out: the state destroyed in the process (what the window
// and velna-cli do on their way out, after joining the jobs), SIGTERM to
// velna-cli, and opening another project or closing this one. Each must end
// without a crash, a sanitizer report or a hang, and leave stores that load.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "graph/graph_store.hpp"
#include "model_fixture.hpp"
#include "semantic/binary_stores.hpp"
#include "semantic/index_file.hpp"
#include "support/background.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::CliSession;
using testing::json_string;
using testing::TempDir;

constexpr int kNotes = 3000;

// Notes of the stand-in model's words, each linking to two others; every
// tenth one long enough for several chunks.
void write_notes(const TempDir& dir) {
  const char* words[] = {"cat", "dog", "garden", "rose", "ocean", "ship", "star", "moon", "code", "bread", "music"};
  std::mt19937 rng(7);
  for (int i = 0; i < kNotes; ++i) {
    std::string text = fmt::format("# Note {}\n", i);
    const int paragraphs = i % 10 == 0 ? 12 : 2;
    for (int p = 0; p < paragraphs; ++p) {
      for (int w = 0; w < 40; ++w) text += std::string(words[rng() % std::size(words)]) + " ";
      text += fmt::format("[[n{}]] and [[n{}]]\n\n", (i + 1) % kNotes, rng() % kNotes);
    }
    dir.write(fmt::format("notes/{}/n{}.md", i % 30, i), text);
  }
}

// No store was found damaged (the loaders keep a ".corrupt." copy of one
// they cannot parse) and the binary stores read back.
void expect_stores_load(const fs::path& root) {
  (void)load_semantic_index(root);
  (void)load_graph_index(root.string());
  const auto chunks = read_chunk_texts(root);
  EXPECT_TRUE(chunks.ok()) << chunks.error();
  const auto vectors = read_embeddings_file(root);
  EXPECT_TRUE(vectors.ok()) << vectors.error();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root / ".velna.nosync", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    EXPECT_EQ(it->path().filename().string().find(".corrupt."), std::string::npos) << it->path();
  }
}

class QuitDuringBackgroundWork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    notes = new TempDir();
    write_notes(*notes);
  }
  static void TearDownTestSuite() {
    delete notes;
    notes = nullptr;
  }
  void SetUp() override {
    saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.str().c_str(), 1);
    setenv("VELNA_RESOURCE_DIR", testing::stand_in_resources("bag_of_words").c_str(), 1);
    seed = std::random_device{}();
    rng.seed(seed);
  }
  void TearDown() override {
    setenv("HOME", saved_home.c_str(), 1);
    unsetenv("VELNA_RESOURCE_DIR");
  }
  std::chrono::milliseconds random_moment(int most_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most_ms)(rng));
  }
  std::string root_arg(const fs::path& root) const { return R"({"path":)" + json_string(root.string()) + "}"; }

  static TempDir* notes;
  TempDir home;
  std::string saved_home;
  unsigned seed = 0;
  std::mt19937 rng;
};
TempDir* QuitDuringBackgroundWork::notes = nullptr;

// Calls a command in the process; an asynchronous one answers later, into
// a reply that outlives this call.
std::shared_ptr<CommandReply> call(CommandHost& host, const std::string& name, const std::string& args = "{}") {
  auto reply = std::make_shared<CommandReply>();
  CommandInvoke inv;
  inv.name = name;
  auto value = json::parse_value(args);
  EXPECT_TRUE(value.ok()) << args;
  inv.payload.value = value.ok() ? *value : json::Value::object();
  inv.reply = [reply](CommandReply r) { *reply = std::move(r); };
  EXPECT_TRUE(invoke_handler(host, inv)) << name;
  return reply;
}

void start_everything(CommandHost& host, const std::string& root_arg) {
  EXPECT_EQ(call(host, "set_root_path", root_arg)->body, "null");
  EXPECT_EQ(call(host, "ensure_model_available")->kind, CommandReply::Kind::Json);
  EXPECT_EQ(call(host, "start_graph_rebuild")->body, "null");
  EXPECT_EQ(call(host, "rebuild_semantic_index")->body, "null");
  call(host, "scan_and_cache_documents_with_status");
}

TEST_F(QuitDuringBackgroundWork, TheStateGoesWhileJobsRun) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
    {
      auto state = new_app_state();
      AppHandle app{[](std::string_view, std::string_view) {}, testing::stand_in_resources("bag_of_words")};
      CommandHost host{*state, app};
      start_everything(host, root_arg(notes->path()));
      std::this_thread::sleep_for(random_moment(1500));
    }  // every job is stopped and joined here, before the state goes
    EXPECT_EQ(background().running(), 0);
    expect_stores_load(notes->path());
  }
}

TEST_F(QuitDuringBackgroundWork, VelnaCliGetsSigterm) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("set_root_path", root_arg(notes->path())), "null");
    EXPECT_NE(cli.ok("ensure_model_available"), "");
    EXPECT_EQ(cli.ok("start_graph_rebuild"), "null");
    EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
    std::this_thread::sleep_for(random_moment(1500));
    cli.signal(SIGTERM);
    // Stopped and joined, then a normal exit with 128 + 15: never a crash.
    EXPECT_EQ(cli.finish(), 143);
    const std::string err = cli.stderr_text();
    for (const char* report : {"Sanitizer", "runtime error", "Segmentation", "Aborted"}) {
      EXPECT_EQ(err.find(report), std::string::npos) << err;
    }
    expect_stores_load(notes->path());
  }
}

// Opening another project, or closing this one, returns at once; the first
// project's jobs stop on their own and publish nothing into the next one.
TEST_F(QuitDuringBackgroundWork, AnotherProjectOpensWhileJobsRun) {
  TempDir other;
  other.write("only.md", "bread and cake recipe");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
    auto state = new_app_state();
    AppHandle app{[](std::string_view, std::string_view) {}, testing::stand_in_resources("bag_of_words")};
    CommandHost host{*state, app};
    start_everything(host, root_arg(notes->path()));
    std::this_thread::sleep_for(random_moment(1500));
    if (round % 2 == 0) {
      EXPECT_EQ(call(host, "set_root_path", root_arg(other.path()))->body, "null");
    } else {
      EXPECT_EQ(call(host, "clear_root_path")->body, "null");
    }
    ASSERT_TRUE(background().wait_idle(std::chrono::seconds(120)));
    EXPECT_FALSE(copy_locked(*state->semantic_index).has_value());
    EXPECT_TRUE(copy_locked(*state->semantic_embeddings).empty());
    EXPECT_TRUE(copy_locked(*state->semantic_chunk_texts).empty());
    EXPECT_EQ(call(host, "get_semantic_index_status")->body,
              R"({"status":"NotAvailable","progress_current":0,"progress_total":0,"error":null})");
    expect_stores_load(notes->path());
  }
}

}  // namespace
}  // namespace velna
