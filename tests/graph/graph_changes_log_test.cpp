// The link index's log of changes: a save appends what changed instead of
// writing the whole index, a read applies the log on top of the index, and
// a log cut short or damaged costs only the lines from the damage on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "commands/dispatcher.hpp"
#include "commands/graph_bodies.hpp"
#include "commands/project_file_bodies.hpp"
#include "commands/workspace_bodies.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_changes_log.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "records/graph_records_text.hpp"
#include "support/background.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::read_file;
using velna::testing::TempDir;

std::string text_of(const GraphIndex& g) { return graph_index_text(g, false, 1); }

struct ChangesLog : ::testing::Test {
  TempDir project;
  fs::path root = project.path();
  fs::path log = project / ".velna.nosync/graph_index.log";
  fs::path stored = project / ".velna.nosync/graph_index.json";
  GraphIndex graph;

  ChangesLog() {
    project.write("a.md", "# A\n[[b]]\n");
    project.write("b.md", "# B\n#tag\n");
    project.write("c.md", "[[a]] and [[b]]\n");
    graph = build_graph_index(root);
    EXPECT_TRUE(save_graph_index(root, graph).ok());
  }
  // Appends what the graph changed since what is stored; the line's text.
  std::string append() {
    auto line = graph_changes_line(root, graph);
    EXPECT_TRUE(line.has_value());
    if (!line) return {};
    EXPECT_FALSE(line->empty());
    EXPECT_TRUE(append_graph_index_changes(root, *line, next_graph_save_number()));
    return line->text;
  }
  // Three saves: b.md changed, a.md removed, d.md added.
  std::vector<std::string> three_saves(std::vector<std::string>* after_each = nullptr) {
    std::vector<std::string> lines;
    project.write("b.md", "# B again\n[[c]]\n");
    EXPECT_TRUE(update_graph_file(graph, root, "b.md"));
    lines.push_back(append());
    if (after_each) after_each->push_back(text_of(graph));
    fs::remove(project / "a.md");
    EXPECT_TRUE(update_graph_file(graph, root, "a.md"));
    lines.push_back(append());
    if (after_each) after_each->push_back(text_of(graph));
    project.write("d.md", "[[c]]\n");
    EXPECT_TRUE(update_graph_file(graph, root, "d.md"));
    lines.push_back(append());
    if (after_each) after_each->push_back(text_of(graph));
    return lines;
  }
};

TEST_F(ChangesLog, SavesAppendWhatChangedAndAReadAppliesItOnTopOfTheIndex) {
  const std::string whole = read_file(stored);
  std::vector<std::string> states;
  const auto lines = three_saves(&states);
  // The index itself was not written again; the log holds about the notes' share.
  EXPECT_EQ(read_file(stored), whole);
  size_t logged = 0;
  for (const auto& l : lines) logged += l.size();
  EXPECT_EQ(fs::file_size(log), logged);
  EXPECT_EQ(lines[1].find("\"b.md\""), std::string::npos) << "an entry logged again without a change";

  const GraphIndex read = load_graph_index(root.native());
  EXPECT_EQ(text_of(read), states.back());
  EXPECT_EQ(read.updated_at, graph.updated_at);

  // What was read is what is stored: nothing more to append, and the next
  // change appends only its own entry.
  auto none = graph_changes_line(root, read);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A whole write folds the log in and removes it.
  ASSERT_TRUE(save_graph_index(root, graph).ok());
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(text_of(load_graph_index(root.native())), states.back());
}

TEST_F(ChangesLog, ADamagedOrTornLogCostsOnlyTheLinesFromTheDamageOn) {
  const std::string before = text_of(graph);
  const std::string stamp_before = graph.updated_at;
  std::vector<std::string> states;
  const auto lines = three_saves(&states);
  const std::string good = read_file(log);
  const size_t first_end = lines[0].size();
  const size_t second_end = first_end + lines[1].size();

  struct Case {
    const char* what;
    std::function<void()> damage;
    int lines_applied;
  };
  const auto flip = [&](size_t at) {
    std::string t = good;
    t[at] = t[at] == 'x' ? 'y' : 'x';
    testing::write_file(log, t);
  };
  const auto with_sum = [](const std::string& record) {
    return record + "\t" + sha256_hex(record) + "\n";
  };
  const Case cases[] = {
      {"whole", [&] { testing::write_file(log, good); }, 3},
      {"the last line cut short", [&] { testing::write_file(log, good.substr(0, good.size() - 7)); }, 2},
      {"the last line without its line feed", [&] { testing::write_file(log, good.substr(0, good.size() - 1)); }, 2},
      {"cut inside the first line", [&] { testing::write_file(log, good.substr(0, first_end / 2)); }, 0},
      {"a byte of the second record changed", [&] { flip(first_end + 20); }, 1},
      {"a byte of the first sum changed", [&] { flip(first_end - 3); }, 0},
      {"junk after the lines", [&] { testing::write_file(log, good + "junk\n"); }, 3},
      {"an empty line in the middle", [&] { testing::write_file(log, good.substr(0, second_end) + "\n" + good.substr(second_end)); }, 2},
      {"a key that climbs, summed right",
       [&] {
         testing::write_file(log, good.substr(0, first_end) +
                             with_sum(R"({"base":")" + stamp_before + R"(","at":"x","files":{},"removed":["../a.md"]})") +
                             good.substr(first_end));
       },
       1},
      {"a key naming Velna's own files, summed right",
       [&] {
         testing::write_file(log, with_sum(R"({"base":")" + stamp_before +
                                  R"(","at":"x","files":{},"removed":[".velna.nosync/graph_index.json"]})") +
                             good);
       },
       0},
      {"a record of the wrong shape, summed right",
       [&] { testing::write_file(log, good.substr(0, first_end) + with_sum(R"({"base":1})") + good.substr(first_end)); }, 1},
      {"the log is a folder", [&] { fs::remove(log); fs::create_directory(log); }, 0},
      {"the log is a link to a good log elsewhere",
       [&] {
         fs::remove(log);
         const fs::path elsewhere = project / "elsewhere.log";
         testing::write_file(elsewhere, good);
         fs::create_symlink(elsewhere, log);
       },
       0},
      {"the log larger than a log can be",
       [&] {
         testing::write_file(log, good);
         ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kGraphLogReadLimit + 1)), 0);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(log);
    fs::remove(project / "elsewhere.log");
    c.damage();
    const GraphIndex read = load_graph_index(root.native());
    EXPECT_EQ(text_of(read), c.lines_applied == 0 ? before : states[c.lines_applied - 1]);
    // The stamp is that of the last line applied: a file written after it is
    // read again by the freshness check at the next open.
    if (c.lines_applied == 0) {
      EXPECT_EQ(read.updated_at, stamp_before);
    }
    // After any damage, the next save writes the whole index (and so a clean log).
    EXPECT_EQ(graph_changes_line(root, read).has_value(), c.lines_applied == 3 && std::string(c.what) != "junk after the lines");
  }
}

TEST_F(ChangesLog, LinesOfAnIndexWrittenSinceAreLeftOut) {
  // A whole write removes the log before the index is replaced; a log that
  // survived anyway (another process's, a cut between the two) names the
  // index it followed, and is passed over on any other.
  three_saves();
  const std::string old_log = read_file(log);
  ASSERT_TRUE(save_graph_index(root, graph).ok());
  project.write("e.md", "new\n");
  ASSERT_TRUE(update_graph_file(graph, root, "e.md"));
  const std::string newest = text_of(graph);
  append();
  testing::write_file(log, old_log + read_file(log));
  EXPECT_EQ(text_of(load_graph_index(root.native())), newest);
}

TEST(ChangesLogKeys, OnlyKeysTheIndexCouldHoldPass) {
  struct Case {
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {"a.md", true},
      {"sub/a b.md", true},
      {"Ünïcode/ノート.md", true},
      {"", false},
      {"/etc/passwd", false},
      {"./a.md", false},
      {"a//b.md", false},
      {"sub/", false},
      {"../a.md", false},
      {"sub/../../a.md", false},
      {"x\\..\\..\\y", false},
      {"a\nb.md", false},
      {std::string("a\0b.md", 6), false},
      {"\xff\xfe.md", false},
      {std::string(256, 'a') + ".md", false},
      {std::string(100000, 'a'), false},
      {".velna.nosync/graph_index.json", false},
      {".velna_proposals.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_record_key_ok(c.key), c.ok) << c.key.substr(0, 40);
}

// Through the commands: a saved note reaches the log, not the whole index;
// the next process answers from index plus log; closing the project folds
// the log in.
TEST(ChangesLogSaver, ASaveAppendsAndAnotherProcessReadsItBack) {
  TempDir home, project;
  ::setenv("HOME", home.str().c_str(), 1);
  project.write("a.md", "# A\n");
  project.write("b.md", "# B\n");
  AppHandle quiet{[](std::string_view, std::string_view) {}, {}};
  auto state = new_app_state();
  ASSERT_TRUE(set_root_path(*state, quiet, project.str()).ok());
  ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  const fs::path stored = project / ".velna.nosync/graph_index.json";
  const std::string whole = read_file(stored);
  const std::uint64_t writes = graph_index_writes();

  ASSERT_TRUE(write_file(*state, "b.md", "# B\n[[a]]\n").ok());
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));  // the saver ends once it has saved
  EXPECT_EQ(read_file(stored), whole);
  EXPECT_EQ(graph_index_writes(), writes);
  EXPECT_TRUE(fs::exists(project / ".velna.nosync/graph_index.log"));

  auto later = new_app_state();
  ASSERT_TRUE(set_root_path(*later, quiet, project.str()).ok());
  const auto backlinks = get_backlinks(*later, "a.md");
  ASSERT_EQ(backlinks.size(), 1u);
  EXPECT_EQ(backlinks[0].source.view(), "b.md");

  // Closing folds the log into one whole write.
  EXPECT_TRUE(finish_graph_saves(*state, std::chrono::seconds(30)));
  EXPECT_EQ(graph_index_writes(), writes + 1);
  EXPECT_FALSE(fs::exists(project / ".velna.nosync/graph_index.log"));
  EXPECT_NE(read_file(stored).find("\"b.md\""), std::string::npos);
}

}  // namespace
}  // namespace velna
