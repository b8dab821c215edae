// The link-graph commands end to end through `velna-cli --script` on a temp
// project, with HOME (and so the Trash) in a temp folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "graph/graph_store.hpp"
#include "records/graph_records_text.hpp"
#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::read_file;
using velna::testing::TempDir;

struct GraphEndToEnd : ::testing::Test {
  TempDir home, project;
  GraphEndToEnd() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    project.write("a.md", "# A\n[[b]] and [see](notes/c.md)\n`[[b]]` in code\n");
    project.write("b.md", "# B\n");
    project.write("notes/c.md", "[[a]]\n");
    project.write("notes/d.md", "[[c]]\n");
  }
  std::string open_args() const { return "{\"path\":" + json_string(project.str()) + "}"; }
};

TEST_F(GraphEndToEnd, BacklinksRenameRewriteTagsAndDeletes) {
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_NE(cli.ok("rebuild_graph_index"), "");
  EXPECT_EQ(cli.ok("get_backlinks", R"j({"filePath":"b.md"})j"),
            R"j([{"source":"a.md","display_text":"b","context":"[[b]] and [see](notes/c.md)","line":1}])j");

  // The interface scans before the move, moves, then applies.
  const std::string replacements = cli.ok("scan_rename_link_updates", R"j({"oldPath":"notes","newPath":"archive"})j");
  EXPECT_EQ(replacements,
            R"j([{"file_path":"a.md","line":1,"old_link_text":"notes/c.md","new_link_text":"./archive/c.md",)j"
            R"j("link_type":"markdown_link"},{"file_path":"notes/d.md","line":0,"old_link_text":"c",)j"
            R"j("new_link_text":"c","link_type":"wiki_link"}])j");
  ASSERT_EQ(cli.ok("rename_item", R"j({"oldPath":"notes","newPath":"archive"})j"), "null");
  // notes/d.md moved too: its rewrite now names a document that is gone, and
  // nothing at all is written.
  EXPECT_NE(cli.error("apply_rename_link_updates", "{\"replacements\":" + replacements + "}").find("Failed to read notes/d.md: "),
            std::string::npos);
  EXPECT_EQ(read_file(project / "a.md"), "# A\n[[b]] and [see](notes/c.md)\n`[[b]]` in code\n");
  const std::string only_a = replacements.substr(0, replacements.find("},{") + 1) + "]";
  EXPECT_EQ(cli.ok("apply_rename_link_updates", "{\"replacements\":" + only_a + "}"), R"j(["a.md"])j");
  EXPECT_EQ(read_file(project / "a.md"), "# A\n[[b]] and [see](./archive/c.md)\n`[[b]]` in code\n");
  EXPECT_EQ(cli.ok("get_backlinks", R"j({"filePath":"archive/c.md"})j"),
            R"j([{"source":"a.md","display_text":"see","context":"[[b]] and [see](./archive/c.md)","line":1},)j"
            R"j({"source":"archive/d.md","display_text":"c","context":"[[c]]","line":0}])j");

  // Wiki-link edits never touch inline code.
  ASSERT_EQ(cli.ok("update_wiki_link", R"j({"filePath":"a.md","line":1,"oldTarget":"b","newTarget":"B"})j"), "null");
  EXPECT_EQ(read_file(project / "a.md"), "# A\n[[B]] and [see](./archive/c.md)\n`[[b]]` in code\n");

  EXPECT_EQ(cli.ok("update_markdown_tags", R"j({"filePath":"a.md","tags":["x","y"]})j"),
            R"j("tags: [x, y]\n# A\n[[B]] and [see](./archive/c.md)\n`[[b]]` in code\n")j");
  EXPECT_EQ(read_file(project / "a.md"), "tags: [x, y]\n# A\n[[B]] and [see](./archive/c.md)\n`[[b]]` in code\n");
  EXPECT_NE(cli.ok("get_graph_index").find(R"j("tags_index":{"x":["a.md"],"y":["a.md"]})j"), std::string::npos);

  // Deletes: a file's links turn broken; a folder takes every entry below it.
  ASSERT_EQ(cli.ok("delete_item", R"j({"path":"b.md"})j"), "null");
  EXPECT_NE(cli.ok("get_file_graph_context", R"j({"filePath":"a.md"})j")
                .find(R"j("broken_links":[{"source":"a.md","target":"B","line":2,"link_type":"wiki_link"}])j"),
            std::string::npos);
  ASSERT_EQ(cli.ok("delete_item", R"j({"path":"archive"})j"), "null");
  const std::string index = cli.ok("get_graph_index");
  EXPECT_EQ(index.find("\"archive/c.md\":"), std::string::npos);
  EXPECT_EQ(index.find("\"archive/d.md\":"), std::string::npos);
  EXPECT_NE(index.find(R"j({"source":"a.md","target":"./archive/c.md","line":2,"link_type":"markdown_link"})j"),
            std::string::npos);

  // The background rebuild announces itself.
  EXPECT_EQ(cli.ok("start_graph_rebuild"), "null");
  EXPECT_EQ(cli.finish(), 0);
  EXPECT_EQ(cli.events(), (std::vector<std::string>{R"j({"event":"graph-rebuild-complete","payload":null})j"}));
  EXPECT_NE(read_file(project / ".velna.nosync/graph_index.json").find("\"a.md\":{"), std::string::npos);
}

// Velna's own rewrites after a rename are versions of its own: the text each
// document held is kept first (unless it is its newest version already), the
// rewritten text is recorded with the source "system", and no rewritten
// document shows as changed outside Velna afterwards.
TEST_F(GraphEndToEnd, LinkRewritesAfterARenameAreVelnasOwnVersions) {
  project.write("e.md", "See [[b]].\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_NE(cli.ok("rebuild_graph_index"), "");
  // a.md has its text as a version; e.md was changed after its version.
  cli.ok("create_file_version", R"j({"filePath":"a.md","trigger":"direct_edit"})j");
  project.write("e.md", "See b\n");
  cli.ok("create_file_version", R"j({"filePath":"e.md","trigger":"direct_edit"})j");
  project.write("e.md", "Saved since: see [[b]].\n");

  const std::string found = cli.ok("scan_rename_link_updates", R"j({"oldPath":"b.md","newPath":"bee.md"})j");
  ASSERT_EQ(cli.ok("rename_item", R"j({"oldPath":"b.md","newPath":"bee.md"})j"), "null");
  const auto written = nlohmann::json::parse(cli.ok("apply_rename_link_updates", "{\"replacements\":" + found + "}"));
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()), (std::set<std::string>{"a.md", "e.md"}));

  const auto versions = [&](const std::string& path) {
    return nlohmann::json::parse(cli.ok("get_file_versions", "{\"filePath\":" + json_string(path) + "}"));
  };
  const auto text_of = [&](const std::string& path, const nlohmann::json& v) {
    return nlohmann::json::parse(cli.ok("get_version_content", "{\"filePath\":" + json_string(path) +
                                                                   ",\"versionId\":" + v["version_id"].dump() + "}"))
        .get<std::string>();
  };
  const auto a = versions("a.md");
  ASSERT_EQ(a.size(), 2u) << a.dump();  // its text before was its newest version: nothing more to keep
  EXPECT_EQ(a[0]["source"], nlohmann::json({{"type", "system"}}));
  EXPECT_EQ(a[0]["trigger"], "direct_edit");
  EXPECT_EQ(a[0]["description"], "Links updated after a rename");
  EXPECT_EQ(text_of("a.md", a[0]), read_file(project / "a.md"));
  const auto e = versions("e.md");
  ASSERT_EQ(e.size(), 3u) << e.dump();
  EXPECT_EQ(e[0]["source"]["type"], "system");
  EXPECT_EQ(text_of("e.md", e[0]), "Saved since: see [[bee]].\n");
  EXPECT_EQ(e[1]["description"], "Kept before Velna updated its links");
  EXPECT_EQ(e[1]["source"]["type"], "human");
  EXPECT_EQ(text_of("e.md", e[1]), "Saved since: see [[b]].\n");

  const auto changes = nlohmann::json::parse(cli.ok("get_working_changes"));
  for (const char* list : {"files_modified", "files_new"}) {
    for (const auto& path : changes[list]) EXPECT_TRUE(path != "a.md" && path != "e.md") << changes.dump();
  }
  const auto feed = nlohmann::json::parse(cli.ok("get_activity_feed", R"j({"limit":2})j"));
  for (const auto& event : feed) {
    EXPECT_EQ(event["source"]["type"], "system");
    EXPECT_EQ(event["description"], "Links updated after a rename");
  }

  // A text that cannot be kept is not replaced: a damaged history stops the rewrite.
  const std::string back = cli.ok("scan_rename_link_updates", R"j({"oldPath":"bee.md","newPath":"b.md"})j");
  ASSERT_EQ(cli.ok("rename_item", R"j({"oldPath":"bee.md","newPath":"b.md"})j"), "null");
  project.write("e.md", "Changed again: [[bee]].\n");
  project.write(".velna.nosync/versions/e.md/index.json", "{ damaged");
  nlohmann::json only_e = nlohmann::json::array();
  for (const auto& r : nlohmann::json::parse(back)) {
    if (r["file_path"] == "e.md") only_e.push_back(r);
  }
  ASSERT_EQ(only_e.size(), 1u) << back;
  EXPECT_TRUE(cli.error("apply_rename_link_updates", "{\"replacements\":" + only_e.dump() + "}")
                  .starts_with("Failed to write e.md: its text could not be kept in its history first (Failed to parse"));
  EXPECT_EQ(read_file(project / "e.md"), "Changed again: [[bee]].\n");
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(GraphEndToEnd, EditsStayInsideTheProjectAndOnDocuments) {
  TempDir outside;
  outside.write("x.md", "[[a]]\n");
  fs::create_symlink(outside / "x.md", project / "link.md");
  project.write(".velna_proposals.json", "{\"proposals\":{}}");
  project.write("pic.png", "png");
  CliSession cli(home.str());
  EXPECT_EQ(cli.error("update_wiki_link", R"j({"filePath":"a.md","line":0,"oldTarget":"a","newTarget":"b"})j"),
            "No root path set");
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../x.md", "Path escapes project root: ../x.md"},
      {"/etc/hosts", "Path escapes project root: /etc/hosts"},
      {"link.md", "Path escape attempt detected"},
      {std::string("a.md\0/../../x.md", 16), "Invalid path characters"},
      {".velna_proposals.json", "Access to Velna's own files is not allowed"},
      {"pic.png", "Only Markdown and text documents can be edited: pic.png"},
      {"missing.md", "Failed to read missing.md: No such file or directory (os error 2)"},
  };
  for (const auto& [path, error] : refused) {
    EXPECT_EQ(cli.error("remove_wiki_link", "{\"filePath\":" + json_string(path) + R"j(,"line":0,"target":"a"})j"), error);
  }
  EXPECT_EQ(cli.error("update_markdown_tags", R"j({"filePath":"missing.md","tags":[]})j"), "File not found: missing.md");
  EXPECT_EQ(read_file(outside / "x.md"), "[[a]]\n");
  EXPECT_EQ(cli.error("update_wiki_link", R"j({"filePath":"a.md","line":-1,"oldTarget":"a","newTarget":"b"})j"),
            "invalid args `line` for command `update_wiki_link`: invalid value: integer `-1`, expected usize");
  EXPECT_EQ(cli.ok("resolve_wiki_link_command", R"j({"target":"C.MD"})j"), R"j("notes/c.md")j");
  EXPECT_EQ(cli.ok("resolve_wiki_link_command", R"j({"target":"nothing"})j"), "null");
}

// The names a link is resolved against are kept between asks: a file made
// since on the disk (in a folder new or old) or taken away is still told.
TEST_F(GraphEndToEnd, ResolvingFollowsFilesMadeAndRemovedSinceTheLastAsk) {
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_NE(cli.ok("rebuild_graph_index"), "");
  const auto resolve = [&](const std::string& target, const std::string& source) {
    return cli.ok("resolve_wiki_link_command",
                  "{\"target\":" + json_string(target) + ",\"sourcePath\":" + json_string(source) + "}");
  };
  EXPECT_EQ(resolve("c", "a.md"), R"j("notes/c.md")j");
  // Files the index has not taken in yet are found on the disk by their name.
  EXPECT_EQ(resolve("Later.md", "a.md"), "null");
  EXPECT_EQ(resolve("deep.md", "notes/d.md"), "null");
  project.write("notes/later.md", "# Later\n");
  project.write("new/folder/deep.md", "# Deep\n");
  EXPECT_EQ(resolve("Later.md", "a.md"), R"j("notes/later.md")j");
  EXPECT_EQ(resolve("deep.md", "notes/d.md"), R"j("new/folder/deep.md")j");
  EXPECT_EQ(resolve("c", "notes/d.md"), R"j("notes/c.md")j");
  fs::remove(project / "new/folder/deep.md");
  EXPECT_EQ(resolve("deep.md", "notes/d.md"), "null");
  EXPECT_EQ(cli.finish(), 0);
}

// The names opened in a folder since the watch began.
std::vector<std::string> opened_names(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return names;
    for (char* p = buffer; p < buffer + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (ev->len) names.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
}

// A one-shot velna-cli reads the stored link graph only for a command that
// uses it: a listing never opens it, a graph query answers from it, and a
// save's change is applied to it (not to an empty graph) and written back.
TEST_F(GraphEndToEnd, AOneShotRunReadsTheStoredGraphOnlyWhenItUsesIt) {
  const auto once = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", project.str()});
    return testing::run_cli(home.str(), args);
  };
  ASSERT_EQ(once({"rebuild_graph_index"}).status, 0);
  const fs::path stored = project / ".velna.nosync/graph_index.json";
  ASSERT_TRUE(fs::exists(stored));

  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, stored.parent_path().c_str(), IN_OPEN), 0);
  const auto listed = once({"list_files_tree"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("notes"), std::string::npos);
  const auto opened = opened_names(watch);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), "graph_index.json"), 0) << "a listing read the stored graph";

  const auto backlinks = once({"get_backlinks", R"j({"filePath":"b.md"})j"});
  ASSERT_EQ(backlinks.status, 0) << backlinks.err;
  EXPECT_NE(backlinks.out.find(R"("source":"a.md")"), std::string::npos) << backlinks.out;
  const auto read_for_query = opened_names(watch);
  EXPECT_GT(std::count(read_for_query.begin(), read_for_query.end(), "graph_index.json"), 0);
  ::close(watch);

  const auto saved = once({"write_file", R"j({"path":"e.md","content":"[[b]]\n"})j"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  const auto after = once({"get_backlinks", R"j({"filePath":"b.md"})j"});
  EXPECT_NE(after.out.find(R"("source":"a.md")"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find(R"("source":"e.md")"), std::string::npos) << after.out;
  const std::string text = graph_index_text(load_graph_index(project.str()), true, 1);  // with its log
  EXPECT_NE(text.find("\"notes/d.md\""), std::string::npos) << "the save's graph kept the stored entries";
  EXPECT_NE(text.find("\"e.md\""), std::string::npos) << "the save's change reached the stored graph";
}

// Tags set from outside live only in the graph until the saver writes it a
// moment after the answer. A process killed right after the answer keeps
// them all the same; once a later index holds them, their small record is
// gone; a record planted or damaged by hand applies only plausible entries.
TEST_F(GraphEndToEnd, ExternalTagsOutliveAKillJustAfterTheAnswer) {
  const fs::path record = project / ".velna.nosync/graph_external_tags.json";
  const auto graph_of = [&](CliSession& cli) { return nlohmann::json::parse(cli.ok("get_graph_index")); };
  project.write("report.pdf", "%PDF-1.4");  // a record names only files that are there
  {
    CliSession cli(home.str(), {"--root", project.str()});
    ASSERT_NE(cli.ok("rebuild_graph_index"), "");
    ASSERT_EQ(cli.ok("update_external_tags", R"j({"filePath":"report.pdf","tags":["q3","draft"]})j"), "null");
    ASSERT_EQ(cli.ok("update_external_tags", R"j({"filePath":"b.md","tags":["kept"]})j"), "null");
    cli.signal(SIGKILL);
    cli.finish();
  }
  {
    CliSession cli(home.str(), {"--root", project.str()});
    const auto g = graph_of(cli);
    EXPECT_EQ(g["files"]["report.pdf"]["tags"], nlohmann::json({"q3", "draft"})) << g["files"].dump();
    EXPECT_EQ(g["files"]["report.pdf"]["tags_source"], "external");
    EXPECT_EQ(g["files"]["report.pdf"]["file_type"], "pdf");
    EXPECT_EQ(g["files"]["b.md"]["tags"], nlohmann::json({"kept"}));
    EXPECT_EQ(g["files"]["b.md"]["tags_source"], "external");
    EXPECT_EQ(g["tags_index"]["q3"], nlohmann::json({"report.pdf"}));
    // A change makes the saver write the index, which then holds the tags.
    ASSERT_EQ(cli.ok("write_file", R"j({"path":"e.md","content":"[[b]]\n"})j"), "null");
    EXPECT_EQ(cli.finish(), 0);
  }
  EXPECT_FALSE(fs::exists(record));
  const std::string stored = graph_index_text(load_graph_index(project.str()), true, 1);
  EXPECT_NE(stored.find("\"q3\""), std::string::npos);

  // Planted by hand: only the entry of a project file, spelled as the index
  // spells keys and reached without a link, counts.
  project.write("ok.md", "fine\n");
  TempDir outside;
  outside.write("c.md", "c\n");
  fs::create_directory_symlink(outside.path(), project / "linked");
  const std::string long_key(100000, 'k');
  project.write(".velna.nosync/graph_external_tags.json",
                R"j({"files":{"../out.md":["x"],"/abs.md":["x"],".velna_proposals.json":["x"],)j"
                R"j("sub/../../up.md":["x"],"nul\u0000.md":["x"],"bad.md":[1],"list.md":"x","ok.md":["fine"],)j"
                R"j("./ok.md":["x"],"real//c.md":["x"],"real/":["x"],"x\\..\\..\\y":["x"],"ghost.md":["x"],)j"
                R"j("linked/c.md":["x"],")j" + long_key + R"j(":["x"]}})j");
  {
    CliSession cli(home.str(), {"--root", project.str()});
    const auto files = graph_of(cli)["files"];
    ASSERT_TRUE(files.contains("ok.md")) << files.dump();
    EXPECT_EQ(files["ok.md"]["tags"], nlohmann::json({"fine"}));
    for (const std::string key : {"../out.md", "/abs.md", ".velna_proposals.json", "sub/../../up.md", "bad.md",
                                  "list.md", "./ok.md", "real//c.md", "real/", "x\\..\\..\\y", "ghost.md",
                                  "linked/c.md", long_key.c_str()}) {
      EXPECT_FALSE(files.contains(key)) << key.substr(0, 40);
    }
    EXPECT_EQ(files.size(), 7u) << files.dump();  // the five documents, the report and ok.md
  }
  // Damaged: a warning, and the stored index as it is.
  project.write(".velna.nosync/graph_external_tags.json", "{\"files\":");
  CliSession cli(home.str(), {"--root", project.str()});
  EXPECT_EQ(graph_of(cli)["files"]["report.pdf"]["tags"], nlohmann::json({"q3", "draft"}));
  cli.finish();
  EXPECT_NE(cli.stderr_text().find("Warning: Ignoring a damaged record of external tags at "), std::string::npos)
      << cli.stderr_text();
}


// The drawing's one request: every file a node, links between two notes
// one edge however many there are, self-links and anchors left out, and
// what the counts say matching the lists; it follows a rename and a delete.
TEST_F(GraphEndToEnd, OverviewHoldsNodesEdgesUnresolvedLinksAndCounts) {
  project.write("b.md", "# B\n[[a]] [[a]] [[b]] [[nowhere]] [[nowhere]] [[#No heading]]\n");
  project.write("lonely.md", "tags: [solo]\nNo links.\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_NE(cli.ok("rebuild_graph_index"), "");
  EXPECT_EQ(cli.ok("get_graph_overview"),
            R"j({"nodes":[{"path":"a.md","tags":[],"links":2,"backlinks":2},)j"
            R"j({"path":"b.md","tags":[],"links":1,"backlinks":1},)j"
            R"j({"path":"lonely.md","tags":["solo"],"links":0,"backlinks":0},)j"
            R"j({"path":"notes/c.md","tags":[],"links":1,"backlinks":2},)j"
            R"j({"path":"notes/d.md","tags":[],"links":1,"backlinks":0}],)j"
            R"j("edges":[[0,1],[0,3],[1,0],[3,0],[4,3]],)j"
            R"j("unresolved":[{"source":"b.md","target":"nowhere"}],)j"
            R"j("counts":{"nodes":5,"edges":5,"unresolved":1,"orphans":1}})j");

  ASSERT_EQ(cli.ok("rename_item", R"j({"oldPath":"lonely.md","newPath":"alone.md"})j"), "null");
  ASSERT_EQ(cli.ok("delete_item", R"j({"path":"notes/d.md"})j"), "null");
  const auto overview = nlohmann::json::parse(cli.ok("get_graph_overview"));
  std::vector<std::string> paths;
  for (const auto& n : overview["nodes"]) paths.push_back(n["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.md", "alone.md", "b.md", "notes/c.md"}));
  EXPECT_EQ(overview["edges"], nlohmann::json::parse("[[0,2],[0,3],[2,0],[3,0]]"));
  EXPECT_EQ(overview["counts"], nlohmann::json::parse(R"({"nodes":4,"edges":4,"unresolved":1,"orphans":1})"));
}

}  // namespace
}  // namespace velna
