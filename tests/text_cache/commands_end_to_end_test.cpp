// The text cache commands end to end through `velna-cli --script`: the
// scans with their events, page ranges, the replies, path checks and
// argument errors, on a project of real PDF and DOCX files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/documents.hpp"
#include "support/temp_dir.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::CliSession;
using testing::docx_paragraph;
using testing::TempDir;

// Quotes and escapes the text, so a path with a quote or a backslash still gives valid JSON. It
// serves both the arguments sent and the event lines expected.
std::string json_string(const std::string& s) { return json::to_compact(s); }
std::string path_args(const std::string& path) { return "{\"path\":" + json_string(path) + "}"; }

// Three separate folders: home for the session, project as the opened root, and elsewhere for
// files that lie outside that root. Tests fill the project first, then start a session on home and
// open the root with open_args().
struct TextCacheCommands : ::testing::Test {
  TempDir home, project, elsewhere;

  // Documents the scans must find, and names they must pass over.
  void make_project() {
    project.write("report.pdf", testing::make_pdf({{"Page one"}, {"Page two"}, {"Page three"}}));
    // One row of three cells: "a", an empty paragraph, and "b", a tab and "c". The status test
    // reads it back as "a |  | b\tc" after the paragraph "Intro", so the empty cell must keep its
    // place.
    testing::write_docx(project / "notes/table.docx",
                        docx_paragraph({"Intro"}) +
                            "<w:tbl><w:tr><w:tc>" + docx_paragraph({"a"}) + "</w:tc><w:tc><w:p/></w:tc><w:tc>" +
                            "<w:p><w:r><w:t>b</w:t><w:tab/><w:t>c</w:t></w:r></w:p></w:tc></w:tr></w:tbl>");
    // Checks case in two ways: the upper-case extension still counts as a PDF, while the folder
    // Build is searched although build, in the list below, is passed over.
    project.write("notes/Build/UPPER.PDF", testing::make_pdf({{"Upper"}}));
    // Has the PDF header and no document behind it. It is cached as an empty text and does not
    // fail, so it counts among the four cached documents.
    project.write("notes/broken.pdf", "%PDF-1.4 nothing else");
    project.write("notes/readme.md", "# not a document");
    // Each name has a document's extension, so it is the leading dot or the folder name that must
    // keep it out. The status test compares the full set of paths and would show one that slipped
    // through.
    for (const char* skipped : {".hidden.pdf", "build/x.pdf", "node_modules/x.pdf", ".git/x.pdf", "dist/x.docx",
                                "target/x.pdf", "__pycache__/x.pdf"}) {
      project.write(skipped, "%PDF-1.4");
    }
    // A good PDF, so a link that was followed would give real text and not a read error. Two links
    // below lead to it, one through its folder and one straight to the file.
    elsewhere.write("outside.pdf", testing::make_pdf({{"Outside"}}));
    fs::create_directory_symlink(elsewhere.path(), project / "linked_out");  // never followed
    fs::create_directory_symlink(project.path(), project / "notes/loop");    // never walked around
    fs::create_symlink(elsewhere / "outside.pdf", project / "escape.pdf");   // dropped by the walk
    // Opening a FIFO for reading blocks until a writer comes, so a scan that opened it like a
    // normal file would hang the test.
    ASSERT_EQ(::mkfifo((project / "notes/pipe.docx").c_str(), 0600), 0);     // never read
  }
  std::string open_args() const { return path_args(project.str()); }
};

TEST_F(TextCacheCommands, EveryCommandNeedsAnOpenProject) {
  CliSession cli(home.str());
  // None of the named files exist, yet the answer is about the root, so that check has to come
  // before the file is looked up.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"extract_docx_text", R"({"path":"a.docx"})"},
           {"get_cached_pdf_text", R"({"path":"a.pdf"})"},
           {"extract_pdf_text", R"({"path":"a.pdf"})"},
           {"scan_and_cache_pdf_text", "{}"},
           {"scan_and_cache_documents_with_status", "{}"}}) {
    EXPECT_EQ(cli.error(command, args), "No root path set") << command;
  }
}

TEST_F(TextCacheCommands, StatusScanReportsEveryDocumentInOrderThenHits) {
  make_project();
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  const auto first = json::parse_value(cli.ok("scan_and_cache_documents_with_status"));
  ASSERT_TRUE(first.ok());
  // The reply is taken apart three ways: outcome compares without regard to order, order keeps the
  // sequence for the events, and records holds the exact text expected in each done event. In
  // outcome an error text takes the place of the status.
  std::map<std::string, std::string> outcome;  // path: status or error
  std::vector<std::string> order;
  std::vector<std::string> records;  // each as the reply and the event write it
  for (const auto& record : *first) {
    DocumentCacheStatus status{record["rel_path"].get<std::string>(), record["status"].get<std::string>(),
                               std::nullopt};
    if (!record["error"].is_null()) status.error = record["error"].get<std::string>();
    order.push_back(status.rel_path);
    outcome[status.rel_path] = status.error ? *status.error : status.status;
    records.push_back(serialize_document_cache_status(status));
  }
  // The maps must be equal, so this also proves that escape.pdf, the linked folders and the
  // skipped names were not reported.
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                         {"notes/Build/UPPER.PDF", "extracted"},
                         {"notes/broken.pdf", "extracted"},
                         {"notes/pipe.docx", "Failed to read document: not a regular file"},
                         {"notes/table.docx", "extracted"},
                         {"report.pdf", "extracted"}}));

  // The events: the paths once, in the order of the reply, then started and
  // done for each document in turn.
  const std::vector<std::string>& events = cli.events();
  // Five documents give 11 events: the path list at 0, then a pair for each document. Document i
  // starts at 1 + 2i and is done at 2 + 2i, so the second one (i = 1) has events 3 and 4.
  ASSERT_EQ(events.size(), 1 + 2 * order.size());
  EXPECT_EQ(events[0], R"({"event":"text-cache-scan-paths","payload":)" + json::to_compact(order) + "}");
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(events[1 + 2 * i], R"({"event":"text-cache-file-started","payload":)" + json_string(order[i]) + "}");
    EXPECT_EQ(events[2 + 2 * i], R"({"event":"text-cache-file-done","payload":)" + records[i] + "}");
  }
  EXPECT_NE(std::find(events.begin(), events.end(),
                      R"({"event":"text-cache-file-done","payload":{"rel_path":"report.pdf","status":"extracted","error":null}})"),
            events.end());

  // The broken PDF must be a hit as well: its empty text was cached and is not extracted again.
  const std::string second = cli.ok("scan_and_cache_documents_with_status");
  EXPECT_EQ(second.find("\"extracted\""), std::string::npos) << second;
  EXPECT_NE(second.find(R"({"rel_path":"report.pdf","status":"hit","error":null})"), std::string::npos);
  EXPECT_EQ(cli.ok("scan_and_cache_pdf_text"), "4");  // the FIFO fails and is not counted

  // The replies are compared as raw JSON. They keep two cases apart: "" is a document cached with
  // no text, null is a path that was never cached.
  EXPECT_EQ(cli.ok("get_cached_pdf_text", path_args("notes/table.docx")), R"("Intro\n\na |  | b\tc")");
  EXPECT_EQ(cli.ok("get_cached_pdf_text", path_args("notes/broken.pdf")), R"("")");
  EXPECT_EQ(cli.ok("get_cached_pdf_text", path_args("never.pdf")), "null");
  EXPECT_EQ(load_text_cache_index(project.path()).entries.size(), 4u);
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(TextCacheCommands, EmptyProjectScans) {
  project.write("only.md", "# nothing to extract");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  EXPECT_EQ(cli.ok("scan_and_cache_documents_with_status"), "[]");
  ASSERT_EQ(cli.events().size(), 1u);
  EXPECT_EQ(cli.events()[0], R"({"event":"text-cache-scan-paths","payload":[]})");
  // With nothing to extract the status scan leaves no index behind, while the PDF scan below
  // writes one even though it counts 0.
  EXPECT_FALSE(fs::exists(text_cache_index_path(project.path())));
  EXPECT_EQ(cli.ok("scan_and_cache_pdf_text"), "0");
  EXPECT_TRUE(fs::exists(text_cache_index_path(project.path())));
}

TEST_F(TextCacheCommands, PageRangesAndReplies) {
  make_project();
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  // The backslashes are doubled because the reply is compared as JSON text, where a line end is
  // written as \n.
  const std::string p1 = "Page one\\n\\n", p2 = "Page two\\n\\n", p3 = "Page three\\n\\n";
  const std::string brk = "\\n\\n--- Page Break ---\\n\\n";
  // A start page decides the form: without one the whole text comes back with form feeds between
  // pages, with one the chosen pages are joined by the page break line. Start 0 acts like 1, and
  // an end past the last page is cut, so 2 to 99 gives pages 2 and 3. A start past the end, an end
  // of 0 or a reversed range gives empty content, not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", p1 + "\\f" + p2 + "\\f" + p3},
      {R"(,"endPage":1)", p1 + "\\f" + p2 + "\\f" + p3},  // no start: the whole text
      {R"(,"startPage":null,"endPage":null)", p1 + "\\f" + p2 + "\\f" + p3},
      {R"(,"startPage":0)", p1 + brk + p2 + brk + p3},
      {R"(,"startPage":1)", p1 + brk + p2 + brk + p3},
      {R"(,"startPage":2,"endPage":2)", p2},
      {R"(,"startPage":2,"endPage":99)", p2 + brk + p3},
      {R"(,"startPage":4)", ""},
      {R"(,"startPage":1,"endPage":0)", ""},
      {R"(,"startPage":3,"endPage":1)", ""},
  };
  for (const auto& [range, content] : cases) {
    // The range is put in right after the path, so each non-empty one has to begin with its own
    // comma.
    EXPECT_EQ(cli.ok("extract_pdf_text", R"({"path":"report.pdf")" + range + "}"),
              R"({"content":")" + content + R"(","file_path":"report.pdf","format":"extracted_text","total_pages":3})")
        << range;
  }
  // One piece of text: a DOCX, whatever the command's name.
  EXPECT_EQ(cli.ok("extract_pdf_text", R"({"path":"./notes//table.docx","startPage":2})"),
            R"({"content":"","file_path":"./notes//table.docx","format":"extracted_text","total_pages":0})");
  // The DOCX command takes a PDF as well, but its reply has no total_pages and the text keeps the
  // form feeds.
  EXPECT_EQ(cli.ok("extract_docx_text", path_args("report.pdf")),
            R"({"content":")" + p1 + "\\f" + p2 + "\\f" + p3 + R"(","file_path":"report.pdf","format":"extracted_text"})");
}

TEST_F(TextCacheCommands, RefusedPathsAndArguments) {
  make_project();
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path":"notes/readme.md"})", "Not a cacheable document (PDF or DOCX)"},
      {R"({"path":"missing.pdf"})", "File not found"},
      {R"({"path":"../outside.pdf"})", "Path escapes project root"},
      {R"({"path":"/etc/passwd.pdf"})", "Absolute paths not allowed"},
      {R"({"path":"escape.pdf"})", "Path escape attempt detected"},
      {R"({"path":"linked_out/outside.pdf"})", "Path escape attempt detected"},
      {R"({"path":"report.pdf\u0000/../../outside.pdf"})", "Invalid path characters"},
      {R"({"path":".velna.nosync/x.pdf"})", "Access to Velna's own files is not allowed"},
  };
  for (const auto& [args, error] : cases) {
    EXPECT_EQ(cli.error("extract_docx_text", args), error) << args;
    EXPECT_EQ(cli.error("extract_pdf_text", args), error) << args;
  }
  EXPECT_FALSE(fs::exists(text_cache_index_path(project.path())));  // nothing read, nothing cached

  // Pieces of raw JSON, so the last one is the string "2" and not the number; it is refused too.
  for (const std::string bad : {"-1", "1.5", "\"2\""}) {
    const std::string error = cli.error("extract_pdf_text", R"({"path":"report.pdf","startPage":)" + bad + "}");
    // rfind with position 0 tests whether the message starts with this text. What follows is left
    // open.
    EXPECT_EQ(error.rfind("invalid args `startPage` for command `extract_pdf_text`: ", 0), 0u) << error;
  }
  EXPECT_EQ(cli.error("extract_docx_text", "{}"),
            "invalid args `path` for command `extract_docx_text`: command extract_docx_text missing required key path");
}

}  // namespace
}  // namespace velna
