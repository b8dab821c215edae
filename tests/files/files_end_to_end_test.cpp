// The project-file commands end to end through `velna-cli --script`, with
// HOME (and so the Trash and the desktop's application lists) in a temp folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/project_file_bodies.hpp"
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

// The child process finds the Trash under the temp home, no application to
// open anything with, and no file manager service.
struct EndToEnd : ::testing::Test {
  // home is the child's HOME, project the folder opened as root, and elsewhere a place outside
  // both for files to import. The fixture is built anew for each test, so no test sees another's
  // files.
  TempDir home, project, elsewhere;
  // Changes this process's own environment, replacing values already set, so it must run before a
  // test starts its CliSession. The no-system-data and no-bus paths are never created here, which
  // leaves the desktop lookups with nothing to find.
  EndToEnd() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "no-system-data").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  }
  std::string open_args() const { return "{\"path\":" + json_string(project.str()) + "}"; }
};

// One session runs through the whole test, and each step relies on the root and the files that
// earlier steps left.
TEST_F(EndToEnd, WriteReadRenameSearchAndDelete) {
  // The pending change names notes/a.md before that file exists. It is here for the folder rename
  // below, which has to update the path.
  project.write(".velna_proposals.json",
                R"({"proposals":{"p1":{"id":"p1","description":"d","timestamp":"2026-01-02T03:04:05Z",)"
                R"("status":"pending","changes":[{"file_path":"notes/a.md","operation":"edit","description":"c",)"
                R"("new_content":"x","old_content":null}]}}})");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  EXPECT_EQ(cli.ok("list_files"), "[]");  // the proposals file is hidden
  // The notes folder does not exist yet, so the write has to create it. In the raw string \n stays
  // a JSON escape, which the command decodes to a line break.
  EXPECT_EQ(cli.ok("write_file", R"({"path":"notes/a.md","content":"# Plan\nfind the needle\n"})"), "null");
  EXPECT_EQ(cli.ok("read_file", R"({"path":"notes/a.md"})"), R"("# Plan\nfind the needle\n")");
  // The same text as base64: its 23 bytes leave two in the last group of three, hence the single
  // "=" at the end.
  EXPECT_EQ(cli.call("read_file_binary", R"({"path":"notes/a.md"})"), R"({"bytes":"IyBQbGFuCmZpbmQgdGhlIG5lZWRsZQo="})");
  // At depth 0 the folder is listed but not entered: children is null, not an empty list, although
  // notes holds a.md.
  EXPECT_EQ(cli.ok("list_files_tree", R"({"maxDepth":0})"),
            R"([{"path":"notes","name":"notes","is_directory":true,"is_editable":false,"is_viewable":false,"children":null}])");

  ASSERT_EQ(cli.ok("create_folder", R"({"path":"archive"})"), "null");
  ASSERT_EQ(cli.ok("rename_item", R"({"oldPath":"notes","newPath":"archive/notes"})"), "null");
  // Moving the folder must carry along proposals for files beneath it. The space after the colon
  // is absent from the text written above, so a match also shows that the file was written again.
  EXPECT_NE(read_file(project / ".velna_proposals.json").find("\"file_path\": \"archive/notes/a.md\""),
            std::string::npos);
  EXPECT_EQ(cli.ok("search_project", R"({"query":"NEEDLE","caseSensitive":false,"wholeWord":true,"searchId":"s9"})"),
            R"({"results":[{"file_path":"archive/notes/a.md","file_name":"a.md","match_type":"content",)"
            R"("line_number":2,"context_before":"# Plan","context_line":"find the needle","context_after":null}],)"
            R"("total_matches":1,"truncated":false,"search_id":"s9","file_match_counts":{"archive/notes/a.md":1}})");
  // The search of a single file answers in the same form as the project search, with the caller's
  // searchId handed back.
  EXPECT_EQ(cli.ok("search_project_file", R"({"query":"needle","caseSensitive":true,"wholeWord":false,)"
                                          R"("filePath":"archive/notes/a.md","searchId":"f1"})"),
            R"({"results":[{"file_path":"archive/notes/a.md","file_name":"a.md","match_type":"content",)"
            R"("line_number":2,"context_before":"# Plan","context_line":"find the needle","context_after":null}],)"
            R"("total_matches":1,"truncated":false,"search_id":"f1","file_match_counts":{"archive/notes/a.md":1}})");

  EXPECT_EQ(cli.ok("search_project_more", R"({"query":"needle","caseSensitive":true,"wholeWord":false,)"
                                          R"("searchId":"m1","afterPath":"none.md","afterLine":1,"limit":5})"),
            R"({"results":[],"has_more":false,"matching_lines":1,"matching_files":1,"name_matches":0,)"
            R"("search_id":"m1","file_match_counts":{}})");
  // With no afterPath and no limit, the first page starts at the beginning and holds the one
  // match.
  EXPECT_EQ(cli.ok("search_project_more", R"({"query":"needle","caseSensitive":true,"wholeWord":false,"searchId":"m2"})"),
            R"({"results":[{"file_path":"archive/notes/a.md","file_name":"a.md","match_type":"content",)"
            R"("line_number":2,"context_before":"# Plan","context_line":"find the needle","context_after":null}],)"
            R"("has_more":false,"matching_lines":1,"matching_files":1,"name_matches":0,"search_id":"m2",)"
            R"("file_match_counts":{"archive/notes/a.md":1}})");

  // A page of nothing would say "more" for ever to a pager: asking for one is
  // refused, and counting is asked for by name.
  EXPECT_EQ(cli.error("search_project_more", R"({"query":"needle","caseSensitive":true,"wholeWord":false,)"
                                             R"("searchId":"m3","limit":0})"),
            std::string(kSearchLimitZero));
  // The match is counted but not listed, so has_more is true even though results is empty.
  EXPECT_EQ(cli.ok("search_project_more", R"({"query":"needle","caseSensitive":true,"wholeWord":false,)"
                                          R"("searchId":"m3","countOnly":true})"),
            R"({"results":[],"has_more":true,"matching_lines":1,"matching_files":1,"name_matches":0,)"
            R"("search_id":"m3","file_match_counts":{}})");

  ASSERT_EQ(cli.ok("delete_item", R"({"path":"archive/notes"})"), "null");
  EXPECT_FALSE(fs::exists(project / "archive/notes"));
  const fs::path trash = home / ".local/share/Trash";
  // The folder lies in the Trash under its last name, notes, without archive, and its content is
  // unchanged.
  EXPECT_EQ(read_file(trash / "files/notes/a.md"), "# Plan\nfind the needle\n");
  EXPECT_NE(read_file(trash / "info/notes.trashinfo").find("Path="), std::string::npos);
  // The first delete moved the folder away, so the second one fails while resolving the path.
  EXPECT_EQ(cli.error("delete_item", R"({"path":"archive/notes"})"),
            "Invalid path: No such file or directory (os error 2)");
  // The exit status is 0 although commands above were refused: an error reply neither ends the
  // session nor counts as its failure.
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(EndToEnd, ArgumentErrorsComeBeforeAnyWork) {
  project.write("keep.bin", "k");
  CliSession cli(home.str());
  // This must come before set_root_path. The missing root is reported first, not the missing file
  // x.
  EXPECT_EQ(cli.error("read_file", "{\"path\":\"x\"}"), "No root path set");
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  EXPECT_EQ(cli.error("read_file", "{}"),
            "invalid args `path` for command `read_file`: command read_file missing required key path");
  EXPECT_EQ(cli.error("write_file", "{}"),
            "invalid args `path` for command `write_file`: command write_file missing required key path");
  EXPECT_EQ(cli.error("search_project", R"({"query":"x","caseSensitive":true,"wholeWord":false})"),
            "invalid args `searchId` for command `search_project`: command search_project missing required key searchId");
  // maxDepth is unsigned, so -1 is refused while the arguments are read and no listing starts.
  EXPECT_EQ(cli.error("list_files_tree", R"({"maxDepth":-1})"),
            "invalid args `maxDepth` for command `list_files_tree`: invalid value: integer `-1`, expected u32");
  const std::string target = (project / "keep.bin").string();
  // 1 fits in a byte but 256 is one above the largest value, 255. One bad element refuses the
  // whole array, and the read below shows that not even the first byte was written.
  EXPECT_EQ(cli.error("write_file_binary", "{\"path\":" + json_string(target) + ",\"data\":[1,256]}"),
            "invalid args `data` for command `write_file_binary`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_file(project / "keep.bin"), "k");
  // A command without arguments also accepts null. The single entry shows too that the refused
  // writes left no new file.
  EXPECT_EQ(cli.ok("list_files", "null"), R"([{"path":"keep.bin","name":"keep.bin","is_directory":false}])");
  // An empty list of paths gives an empty list, not an error.
  EXPECT_EQ(cli.ok("get_absolute_paths", R"({"relativePaths":[]})"), "[]");
}

TEST_F(EndToEnd, TheDesktopIsAskedButNothingIsLaunchedHere) {
  project.write("doc.md", "d");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  // Only the start of the message is compared, since the rest depends on the system's reason.
  // Getting this far means the path itself was accepted.
  EXPECT_TRUE(cli.error("open_with_default_app", R"({"path":"doc.md"})").starts_with("Failed to open file with default app: "));
  EXPECT_EQ(cli.error("open_with_default_app", R"({"path":"../x"})"), "Path traversal not allowed");
  EXPECT_EQ(cli.error("open_with_default_app", R"({"path":"nope.md"})"),
            "Invalid path: No such file or directory (os error 2)");
  EXPECT_TRUE(cli.error("reveal_item_in_file_manager", R"({"path":"doc.md"})").starts_with("Failed to reveal item: "));
  // Revealing a missing file has its own message with the relative path, unlike opening one.
  EXPECT_EQ(cli.error("reveal_item_in_file_manager", R"({"path":"nope.md"})"), "Item not found: nope.md");
  // The upper-case scheme passes the check, so schemes are compared without regard to case, and
  // the failure comes from the launch. The ftp address below is stopped at the check itself.
  EXPECT_TRUE(cli.error("open_url", R"({"url":"HTTPS://example.org"})").starts_with("Failed to open URL: "));
  EXPECT_EQ(cli.error("open_url", R"({"url":"ftp://example.org"})"),
            "URL scheme 'ftp' not allowed. Only http, https, and mailto are permitted.");
}

TEST_F(EndToEnd, StarterProjectImportAndOnboarding) {
  elsewhere.write("Brief.md", "brief");
  CliSession cli(home.str());
  const std::string starter = (home / "Velna Starter Project").string();
  // The reply is the absolute path of the new folder, directly under HOME, and the next call opens
  // it as root.
  EXPECT_EQ(cli.ok("create_starter_project"), json_string(starter));
  ASSERT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(starter) + "}"), "null");
  // The first call makes a checkpoint of the three starter files and names the page to show. Only
  // the end of the reply is compared.
  const std::string init = cli.ok("initialize_project_if_needed");
  EXPECT_NE(init.find(R"("description":"Initial project checkpoint","file_count":3},"welcome_file_path":"Starter_Document.md"})"),
            std::string::npos)
      << init;
  // A second call finds the project already initialized and returns null for both, so repeating it
  // makes no further checkpoint.
  EXPECT_EQ(cli.ok("initialize_project_if_needed"), R"({"checkpoint":null,"welcome_file_path":null})");
  const std::string brief = (elsewhere / "Brief.md").string();
  // The file lands directly in the project root under its own name, and the reply pairs each
  // source with its destination.
  EXPECT_EQ(cli.ok("import_external_files", "{\"sourcePaths\":[" + json_string(brief) + "],\"destFolder\":\"\"}"),
            R"({"copied":[{"source":)" + json_string(brief) + R"(,"dest":)" + json_string(starter + "/Brief.md") +
                R"(}],"skipped":[],"errors":[]})");
  // Removes one starter file so that there is something to restore. The reply names
  // Starter_Document.md, not the file put back, so Welcome.md is checked on disk.
  fs::remove(home / "Velna Starter Project/Welcome.md");
  EXPECT_EQ(cli.ok("restore_onboarding_files"), R"("Starter_Document.md")");
  EXPECT_TRUE(fs::exists(home / "Velna Starter Project/Welcome.md"));
}

}  // namespace
}  // namespace velna
