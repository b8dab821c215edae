// The stored graph_index.json and the graph replies, byte for byte as this
// program has always written them, on a small project that holds every kind
// of link, escape, odd entry and change, driven through `velna-cli --script`.
// The expected texts in fixtures/ were written by the first form of the
// graph's store; `VELNA_WRITE_GRAPH_FIXTURES=1` writes them anew, which is
// only right when the stored format itself is meant to change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "graph/graph_store.hpp"
#include "records/graph_records_text.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::read_file;
using velna::testing::TempDir;

const fs::path kFixtures = fs::path(VELNA_SOURCE_DIR) / "tests/graph/fixtures";

// The clock's stamp is the one part that differs from run to run.
std::string without_stamp(const std::string& text) {
  static const std::regex stamp(R"re("updated_at": ?"[^"]*")re");
  return std::regex_replace(text, stamp, R"("updated_at": "STAMP")");
}

void expect_fixture(const std::string& name, const std::string& actual) {
  const fs::path path = kFixtures / name;
  if (const char* write = std::getenv("VELNA_WRITE_GRAPH_FIXTURES"); write && std::string(write) == "1") {
    velna::testing::write_file(path, actual);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path;
  const std::string expected = read_file(path);
  EXPECT_EQ(expected.size(), actual.size()) << name;
  EXPECT_TRUE(expected == actual) << name << " differs";
}

// Every file kind, links of each kind resolved in each way (key, key plus
// ending, stem, name, path, case, disk only, skipped folder), broken links and
// anchors, tags twice over, headings, fences, inline code, long and non-ASCII
// lines, quotes, backslashes, tabs, CR LF and control characters, a
// Windows-1252 text, a file that is not UTF-8 and one that is binary.
void write_project(const TempDir& p) {
  std::string long_line(130, 'x');
  long_line.replace(60, 10, "[[beta]] y");
  p.write("index.md",
          "# Home\n"
          "\n"
          "tags: [start, draft, draft, \"quoted\"]\n"
          "\n"
          "Welcome to [[Notes/Alpha]] and [[beta|the Beta note]] and [[Gamma#Part One]].\n"
          "A \"quoted\" line with a back\\slash and a tab\there links [[beta]].\n"
          "![diagram](images/diagram.png) and ![](images/missing.png) and ![x](data:abc)\n"
          "[same file](#home) [bad anchor](#nowhere) [[#Home]] [[#nothing here]]\n"
          "[out](https://example.com) [[Missing Note#Part]] [rel](Notes/Alpha.md#intro)\n" +
              long_line + "\n" +
              "Caf\xc3\xa9 and \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e [[\xc3\x9c" "bersicht]] and [[beta]]\r\n"
              "control \x01 char [[beta]] and `[[in code]]` and [[ spaced | alias ]]\n"
              "```\n[[fenced]]\n```\n"
              "[nm](node_modules/hidden.md) [[report.pdf]] [[data.csv]] [[BETA]] [[beta.md]]\n"
              "## Second ##\n"
              "[[index#Second ##]] [[a|b|c]] [[note]] [t](<Notes/Alpha.md>)\n");
  p.write("Notes/Alpha.md",
          "# Intro\n## Second Part ##\nBack to [[index]] and [up](../index.md) and [self](Alpha.md)\n"
          "[deeper](../../outside.md) [[../index]] [[./Alpha]]\n");
  p.write("beta.md", "tags: [draft]\n# Beta\n\nSee [[Notes/Alpha.md]] and [[Gamma]].\n");
  p.write("Gamma.txt", "# Part One\n[[index]] from a text file\n");
  p.write("data.csv", "a,b\n[[beta]],2\n");
  p.write("latin.txt", "caf\xe9 [[beta]]\n");
  p.write("bad.md", "not \xff utf-8 [[beta]]\n");
  p.write("binary.txt", std::string("\0\0\0\0[[beta]]\0\0\0\0", 16));
  p.write("images/diagram.png", "\x89PNG");
  p.write("report.pdf", "%PDF-1.4");
  p.write("notes.docx", "PK");
  p.write("Archive/beta.md", "# Old beta\n[[index]]\n");
  p.write("Archive/note.md", "# Note\n");
  p.write("\xc3\x9c" "bersicht.md", "# \xc3\x9c" "berblick und Ziele\n[[#\xc3\xbc" "berblick und ziele]]\n");
  p.write("node_modules/hidden.md", "# hidden\n");
  p.write("empty.md", "");
}

struct GraphIndexFormat : ::testing::Test {
  TempDir home, project;
  GraphIndexFormat() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  }
  std::string open_args() const { return "{\"path\":" + json_string(project.str()) + "}"; }
  fs::path stored() const { return project / ".velna.nosync/graph_index.json"; }
  // What the next open reads: the stored index with its log of changes
  // applied (a session's saves append to the log; the index is written whole
  // at a rebuild, a close or idle).
  std::string stored_as_read() const { return graph_index_text(load_graph_index(project.str()), true, 1); }

  // Each query's request and reply, one pair a line.
  std::string replies(CliSession& cli, const std::vector<std::string>& keys) {
    std::string out;
    auto ask = [&](const std::string& command, const std::string& args) {
      out += command + " " + args + "\n" + without_stamp(cli.call(command, args)) + "\n";
    };
    ask("get_graph_index", "{}");
    for (const auto& key : keys) {
      ask("get_file_graph_context", "{\"filePath\":" + json_string(key) + "}");
      ask("get_backlinks", "{\"filePath\":" + json_string(key) + "}");
    }
    return out;
  }
};

const std::vector<std::string> kKeys = {
    "index.md",       "Notes/Alpha.md", "beta.md",        "Gamma.txt",       "Notes/Gamma.txt",
    "data.csv",       "latin.txt",      "report.pdf",     "Archive/beta.md", "node_modules/hidden.md",
    "\xc3\x9c" "bersicht.md", "new.md", "missing.md", "images/diagram.png"};

TEST_F(GraphIndexFormat, BuiltChangedAndStoredIndexAndRepliesAreTheSameBytes) {
  write_project(project);
  std::string log;
  {
    CliSession cli(home.str());
    ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
    const std::string built = cli.ok("rebuild_graph_index");
    ASSERT_NE(built, "");
    expect_fixture("format_built_reply.json", without_stamp(built));
    expect_fixture("format_built_index.json", without_stamp(read_file(stored())));
    log += replies(cli, kKeys);

    // Every way the graph changes between rebuilds.
    log += cli.call("write_file", R"j({"path":"beta.md","content":"tags: [draft, new]\n# Beta\n[[index]] [[new]]\n"})j") + "\n";
    log += cli.call("write_file", R"j({"path":"new.md","content":"# New\n[[beta]] [x](missing.md)\n"})j") + "\n";
    log += cli.call("rename_item", R"j({"oldPath":"Gamma.txt","newPath":"Notes/Gamma.txt"})j") + "\n";
    log += cli.call("delete_item", R"j({"path":"Archive"})j") + "\n";
    log += cli.call("update_external_tags", R"j({"filePath":"report.pdf","tags":["quarterly","q\"uote"]})j") + "\n";
    log += cli.call("update_wiki_link", R"j({"filePath":"Notes/Alpha.md","line":2,"oldTarget":"index","newTarget":"beta"})j") + "\n";
    log += replies(cli, kKeys);
    EXPECT_EQ(cli.finish(), 0);
  }
  expect_fixture("format_changed_index.json", without_stamp(stored_as_read()));
  expect_fixture("format_replies.txt", log);

  // A one-shot run writes the same reply straight to its output as it is made.
  TempDir fresh;
  write_project(fresh);
  const testing::CliRun once = testing::run_cli(home.str(), {"--root", fresh.str(), "rebuild_graph_index"});
  ASSERT_EQ(once.status, 0) << once.err;
  ASSERT_TRUE(once.out.ends_with("\n"));
  expect_fixture("format_built_reply.json", without_stamp(once.out.substr(0, once.out.size() - 1)));
}

// A stored index as another writer may have left it: a version of its own,
// members the records do not name, records as arrays, a broken link without
// its link type, a repeated key, escapes, backlinks that no link accounts
// for. It is answered as it was read; what the next open reads of it after a
// change (the index with its log applied) has its derived collections made
// again from the files.
TEST_F(GraphIndexFormat, AStoredIndexIsAnsweredAndWrittenBackAsRead) {
  project.write("b.md", "# B\n");
  // Older than the stored stamp, as when the index was written after it: a
  // save reads again only files written since.
  const timespec june_2023[2] = {{1685577600, 0}, {1685577600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (project / "b.md").c_str(), june_2023, 0), 0);
  project.write(".velna.nosync/graph_index.json", read_file(kFixtures / "format_odd_stored.json"));
  std::string log;
  {
    CliSession cli(home.str());
    ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
    log += replies(cli, {"a.md", "b.md", "x.md", "c\"d.md"});
    // A change that leaves every other entry as it was read.
    log += cli.call("update_external_tags", R"j({"filePath":"zz.pdf","tags":["t"]})j") + "\n";
    log += cli.call("get_graph_updated_at") == "{\"ok\":\"\"}" ? "unchanged\n" : "stamped\n";
    EXPECT_EQ(cli.finish(), 0);
  }
  expect_fixture("format_odd_replies.txt", log);
  expect_fixture("format_odd_written.json", without_stamp(stored_as_read()));
}

}  // namespace
}  // namespace velna
