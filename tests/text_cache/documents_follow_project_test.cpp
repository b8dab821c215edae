// The text cache follows the project while it is open: a PDF or DOCX added,
// changed or removed after the open's scan is found (or no longer found) by
// text search at once, in a `velna-cli --script` session, without a reopen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/documents.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::CliSession;
using testing::TempDir;

std::string query_args(const std::string& word) {
  return R"({"query":)" + testing::json_string(word) + R"(,"caseSensitive":false,"wholeWord":false,"searchId":"s"})";
}

// The paths of the files a search finds, in the reply's order.
std::vector<std::string> found_paths(CliSession& cli, const std::string& word) {
  auto reply = json::parse_value(cli.ok("search_project", query_args(word)));
  std::vector<std::string> paths;
  if (!reply) return paths;
  for (const auto& r : (*reply)["results"]) paths.push_back(r["file_path"].get<std::string>());
  return paths;
}

// Sets a file's modification time `seconds` from now, so that a change is
// seen whatever second the test runs in.
void set_mtime_from_now(const fs::path& path, long seconds) {
  const timespec when{std::time(nullptr) + seconds, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct DocumentKind {
  const char* name;
  void (*write)(const fs::path& path, const std::string& word);
};

void write_pdf_saying(const fs::path& path, const std::string& word) {
  testing::write_file(path, testing::make_pdf({{"Intro line", word}}));
}
void write_docx_saying(const fs::path& path, const std::string& word) {
  testing::write_docx(path, testing::docx_paragraph({"Intro line"}) + testing::docx_paragraph({word}));
}

TEST(DocumentsFollowTheProject, AddedChangedAndRemovedDocumentsAreSearchedWithoutAReopen) {
  for (const DocumentKind& doc : {DocumentKind{"docs/added.pdf", write_pdf_saying}, DocumentKind{"docs/added.docx", write_docx_saying}}) {
    SCOPED_TRACE(doc.name);
    TempDir home, project;
    project.write("note.md", "a note\n");
    CliSession cli(home.str());
    ASSERT_EQ(cli.ok("set_root_path", "{\"path\":" + testing::json_string(project.str()) + "}"), "null");
    ASSERT_EQ(cli.ok("scan_and_cache_documents_with_status"), "[]");  // the open's scan found nothing

    fs::create_directories(project / "docs");
    doc.write(project / doc.name, "Zebrafinch");
    EXPECT_EQ(found_paths(cli, "zebrafinch"), std::vector<std::string>{doc.name});
    EXPECT_NE(cli.ok("get_cached_pdf_text", testing::path_arg(doc.name)).find("Zebrafinch"), std::string::npos);

    // Changed: the new text is found, the old one no longer.
    doc.write(project / doc.name, "Kingfisher");
    set_mtime_from_now(project / doc.name, 5);
    EXPECT_EQ(found_paths(cli, "kingfisher"), std::vector<std::string>{doc.name});
    EXPECT_TRUE(found_paths(cli, "zebrafinch").empty());

    // Removed outside Velna: its entry goes with the next search.
    fs::remove(project / doc.name);
    EXPECT_TRUE(found_paths(cli, "kingfisher").empty());
    EXPECT_EQ(cli.ok("get_cached_pdf_text", testing::path_arg(doc.name)), "null");
  }
}

}  // namespace
}  // namespace velna
