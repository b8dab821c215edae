// The project path checks, as every command that takes a project-relative
// path applies them: escapes by "..", links out of the project, "./" and
// other spellings, absolute paths, NUL bytes, Unicode names and the system's
// own files.
#include <gtest/gtest.h>

#include <functional>

#include "commands/project_file_bodies.hpp"
#include "project_fixture.hpp"
#include "support/cli_session.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

// Test Framework builds a fresh fixture for each test, so every test starts from this same tree
// and what one test renames or creates can't reach another. The base class has already made "work"
// as the open project and "work2" beside it. The links cover the ways a path can mislead: out to
// something that exists, out to something that doesn't yet, and back inside the project.
struct PathChecks : testing::ProjectFixture {
  PathChecks() {
    write("notes/a.md", "alpha");
    write("notes..md", "dots");
    write("ünï/日本.md", "unicode");
    write(".velna.nosync/graph_index.json", "{}");
    write(".velna_proposals.json", "{}");
    // This file really exists, so a read through a link to it would succeed if the path weren't
    // refused, and the expected error can't come from a missing file instead.
    testing::write_file(outside / "secret.md", "secret");
    link("link_out", outside);
    link("file_link_out.md", outside / "secret.md");
    // The target is absent on purpose: opening this link for writing would create the file outside
    // the project. dangling_dir below is the same trap for creating folders.
    link("dangling.md", outside / "created-through-link.md");
    // This link stays inside the root but reaches the data folder under a harmless name, so a
    // check of the spelling alone would let it through.
    link("data_link", root / ".velna.nosync");
    link("dangling_dir", outside / "made-through-link");
    // A link that stays inside divides the commands: the readers follow it, while creating a
    // folder or moving a note through it is refused.
    link("notes_link", root / "notes");
  }
};

// One table row: the path handed to a command and the outcome wanted, in the form outcome() gives.
struct Case {
  std::string path;
  std::string expected;  // "ok", an exact error, or a prefix ending in "…"
};

// Uses EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it; the path goes
// into the message because all rows share this line.
void expect_outcome(const std::string& got, const Case& c) {
  if (c.expected.ends_with("…")) {
    // The ellipsis is one character but three bytes in UTF-8, so its size is taken from the
    // string. An expected "Invalid path…" is 15 bytes, which leaves the 12 of "Invalid path" as
    // the prefix.
    const std::string prefix = c.expected.substr(0, c.expected.size() - std::string("…").size());
    EXPECT_TRUE(got.starts_with(prefix)) << "path [" << c.path << "] gave: " << got;
  } else {
    EXPECT_EQ(got, c.expected) << "path [" << c.path << "]";
  }
}

// The length has to be given: built from the bare literal, the string would stop at the NUL and
// hold only "bad". The 11 bytes are 3 before the NUL, the NUL itself and 7 after it.
const std::string kNul("bad\0name.md", 11);

TEST_F(PathChecks, Readers) {
  // Two refusals meet "..": "notes/../../x" goes down one and up two, ending above the root, so it
  // escapes; "notes/../x" ends inside, yet is still refused for its characters. Even "notes..md",
  // an existing file with an ordinary name, is refused by the readers.
  const std::vector<Case> cases = {
      {"notes/a.md", "ok"},
      {"./notes/a.md", "ok"},
      {"notes//a.md", "ok"},
      {"ünï/日本.md", "ok"},
      {"notes_link/a.md", "ok"},  // a link that stays inside
      {"../work2/secret.md", "Path escapes project root"},
      {"notes/../../x", "Path escapes project root"},
      {"notes/../x", "Invalid path characters"},
      {"notes/../notes/a.md", "Invalid path characters"},
      {"notes..md", "Invalid path characters"},
      {"/etc/passwd", "Absolute paths not allowed"},
      {"\\etc", "Absolute paths not allowed"},
      {kNul, "Invalid path characters"},
      {"missing.md", "Invalid path: No such file or directory (os error 2)"},
      {"link_out/secret.md", "Path escape attempt detected"},
      {"file_link_out.md", "Path escape attempt detected"},
      {".velna_proposals.json", "Access to Velna's own files is not allowed"},
      {"./.velna_proposals.json", "Access to Velna's own files is not allowed"},
      {".VELNA.nosync/graph_index.json", "Access to Velna's own files is not allowed"},
      {"data_link/graph_index.json", "Access to Velna's own files is not allowed"},
      // The root itself: a name without extension reads as the text kind.
      {"", "Failed to check file: Failed to read file: Is a directory (os error 21)"},
  };
  // The binary reader must refuse with the very same words. Rows that succeed are checked with the
  // text reader only, and so is the empty path, whose expected error is worded for a text read.
  for (const auto& c : cases) {
    expect_outcome(outcome(read_file(*state, c.path)), c);
    if (c.expected != "ok" && !c.path.empty()) expect_outcome(outcome(read_file_binary(*state, c.path)), c);
  }
  // "ok" says only that the call passed; this shows that the right file was read under a non-ASCII
  // folder and name.
  EXPECT_EQ(*read_file(*state, "ünï/日本.md"), "unicode");
}

TEST_F(PathChecks, TheWriterCreatesNothingOutsideTheRoot) {
  // The link rows differ in what already exists. For "link_out/new.md" the parent is there behind
  // the link; for "link_out/deeper/new.md" it is not, so the link has to be noticed further up,
  // before any folder is made. In "file_link_out.md" and "dangling.md" the last name is itself the
  // link, which gives another error.
  const std::vector<Case> cases = {
      {"new/dir/ok.md", "ok"},
      {"./notes/b.md", "ok"},
      {"../work2/x.md", "Path escapes project root"},
      {"/tmp/x.md", "Absolute paths not allowed"},
      {kNul, "Invalid path characters"},
      {"link_out/new.md", "Path escape attempt detected"},
      {"link_out/deeper/new.md", "Path escape attempt detected"},
      {"file_link_out.md", "Path escapes root directory (symlink detected)"},
      {"dangling.md", "Path escapes root directory (symlink detected)"},
      {"dangling_dir/new/x.md", "Path escape attempt detected"},
      {".velna_reads.json", "Access to Velna's own files is not allowed"},
      {"notes/.velna_proposals.json", "Access to Velna's own files is not allowed"},
      {"data_link/graph_index.json", "Access to Velna's own files is not allowed"},
      {"", "Invalid path"},
      {".", "Invalid path"},
      {"notes/new.md/", "Invalid path: 'notes/new.md/' names a file, not a folder"},
      {"notes/new.md/.", "Invalid path: 'notes/new.md/.' names a file, not a folder"},
  };
  // velna::write_file is the command being tested; testing::write_file puts bytes on disk with no
  // path checks. The first row also shows that missing parent folders are created.
  for (const auto& c : cases) expect_outcome(outcome(velna::write_file(*state, c.path, "written")), c);
  EXPECT_EQ(testing::read_file(root / "new/dir/ok.md"), "written");
  EXPECT_EQ(testing::read_file(outside / "secret.md"), "secret");
  // The right error isn't enough, since a folder or file could have been made before the refusal.
  // These names are what the link rows above would have left outside.
  EXPECT_FALSE(fs::exists(outside / "new.md"));
  EXPECT_FALSE(fs::exists(outside / "deeper"));
  EXPECT_FALSE(fs::exists(outside / "created-through-link.md"));
  EXPECT_FALSE(fs::exists(outside / "made-through-link"));
  EXPECT_EQ(testing::read_file(root / ".velna_proposals.json"), "{}");
}

TEST_F(PathChecks, StructuralCommands) {
  // delete_item: only refusals here; deleting for real goes to the Trash and
  // is exercised end to end.
  const std::vector<Case> deletes = {
      {"", "Cannot delete the project folder itself"},
      {".", "Cannot delete the project folder itself"},
      {"notes/..", "Invalid path characters"},
      {"../work2", "Path escapes project root"},
      {"/etc/hostname", "Absolute paths not allowed"},
      {"link_out", "Path escape attempt detected"},
      {"file_link_out.md", "Path escape attempt detected"},
      {"missing", "Invalid path: No such file or directory (os error 2)"},
      {".velna.nosync", "Access to Velna's own files is not allowed"},
      {"data_link", "Access to Velna's own files is not allowed"},
      // Spellings whose records would be keyed by text that names nothing.
      {"notes/a.md/", "Invalid path: 'notes/a.md/' names a file, not a folder"},
      {"notes/a.md/.", "Invalid path: \".\" is not a name"},
      {"notes/.", "Invalid path: \".\" is not a name"},
      {"./notes/a.md", "Invalid path: \".\" is not a name"},
  };
  // Every row is a refusal, so the tree is still whole for the folder and move tables below, which
  // run on the same project.
  for (const auto& c : deletes) expect_outcome(outcome(delete_item(*state, c.path)), c);

  // Order matters here: the first "fresh" creates the folder and the second then finds it. Unlike
  // the writer, this command makes one level only, so "no/parent" fails. Links are refused
  // wherever they lead, and "data_link/x" is reported as a link, not as Velna's own file.
  const std::vector<Case> folders = {
      {"fresh", "ok"},
      {"fresh", "Failed to create folder: File exists (os error 17)"},
      {"no/parent", "Failed to create folder: No such file or directory (os error 2)"},
      {"link_out", "Symlinks are not allowed"},
      {"link_out/x", "Symlinks are not allowed"},
      {"notes_link/x", "Symlinks are not allowed"},
      {"../work2/x", "Path escapes project root"},
      {".velna_staging", "Access to Velna's own files is not allowed"},
      {"data_link/x", "Symlinks are not allowed"},
  };
  for (const auto& c : folders) expect_outcome(outcome(create_folder(*state, c.path)), c);
  EXPECT_TRUE(fs::is_directory(root / "fresh"));

  // A rename has two paths that can each be wrong, so it needs its own row type; the expected text
  // is compared whole.
  struct Move {
    std::string from, to, expected;
  };
  // Six rows reuse notes/a.md as their source, which works only because each one is refused and
  // leaves it in place. "link_out/sub/a.md" reports a missing parent, as there is no "sub" behind
  // the link.
  const std::vector<Move> moves = {
      {"file_link_out.md", "x.md", "Symlinks are not allowed"},
      {"notes/a.md", "notes_link/b.md", "Symlinks are not allowed"},
      {"notes/a.md", "../work2/a.md", "Path escapes project root"},
      {"notes/a.md", "link_out/sub/a.md", "Invalid target parent: No such file or directory (os error 2)"},
      {"notes/a.md", "missing/a.md", "Invalid target parent: No such file or directory (os error 2)"},
      {"missing.md", "b.md", "Invalid source path: No such file or directory (os error 2)"},
      {"notes/a.md", "notes..md", "A file or folder named 'notes..md' already exists"},
      {"notes/a.md", ".velna_reads.json", "Access to Velna's own files is not allowed"},
      {".velna_proposals.json", "p.json", "Access to Velna's own files is not allowed"},
      {"", "elsewhere", "Cannot rename or move the project folder itself"},
  };
  for (const auto& m : moves) {
    EXPECT_EQ(outcome(rename_item(*state, m.from, m.to)), m.expected) << m.from << " -> " << m.to;
  }
  // Had the rename onto an existing name gone through, notes..md would now hold "alpha" and
  // notes/a.md would be gone.
  EXPECT_EQ(testing::read_file(root / "notes/a.md"), "alpha");
  EXPECT_EQ(testing::read_file(root / "notes..md"), "dots");
  // A name that only holds ".." inside it is an ordinary name here.
  EXPECT_EQ(outcome(rename_item(*state, "notes..md", "notes-renamed.md")), "ok");
}

TEST_F(PathChecks, ListingsAndAbsolutePaths) {
  EXPECT_EQ(outcome(list_files(*state, std::string("link_out"))), "Path escape attempt detected");
  EXPECT_EQ(outcome(list_files(*state, std::string("../work2"))), "Path escapes project root");
  EXPECT_EQ(outcome(list_files(*state, std::string("missing"))), "Path does not exist: " + (root / "missing").string());
  EXPECT_EQ(outcome(list_files_tree(*state, std::string(".velna.nosync"), std::nullopt)),
            "Access to Velna's own files is not allowed");
  // A leading "./" and a trailing slash are accepted for a listing, though delete_item refuses
  // "./notes/a.md".
  EXPECT_EQ(outcome(list_files(*state, std::string("./notes/"))), "ok");

  // The second path doesn't exist: this command only forms paths, so a missing file is no error.
  // The results keep the order of the request.
  auto paths = get_absolute_paths(*state, {"notes/a.md", "not/yet/there.md"});
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(*paths, (std::vector<std::string>{(root / "notes/a.md").string(), (root / "not/yet/there.md").string()}));
  // One bad path fails the whole call, even after a good one; no partial list comes back.
  EXPECT_EQ(outcome(get_absolute_paths(*state, {"notes/a.md", "../work2/secret.md"})), "Path escapes project root");
  EXPECT_EQ(outcome(get_absolute_paths(*state, {"link_out/secret.md"})), "Path escape attempt detected");
  EXPECT_EQ(outcome(get_absolute_paths(*state, {"./.velna_reads.json"})), "Access to Velna's own files is not allowed");
}

TEST_F(PathChecks, NoProjectOpen) {
  // Closes the project while its files stay on disk, so notes/a.md could still be read if a
  // command went on without a root.
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(outcome(read_file(*state, "notes/a.md")), "No root path set");
  EXPECT_EQ(outcome(velna::write_file(*state, "a.md", "x")), "No root path set");
  EXPECT_EQ(outcome(list_files(*state, std::nullopt)), "No root path set");
  EXPECT_EQ(outcome(rename_item(*state, "a", "b")), "No root path set");
  EXPECT_EQ(outcome(create_folder(*state, "a")), "No root path set");
  EXPECT_EQ(outcome(delete_item(*state, "a")), "No root path set");
  // With an empty list there is no path to refuse, so the error can come only from the missing
  // project. Its wording differs from the other commands'.
  EXPECT_EQ(outcome(get_absolute_paths(*state, {})), "No workspace open");
}

// A NUL in any path argument, relative or absolute: the system would read
// the name only up to it while the whole text is kept and shown, so every
// command refuses it before acting, and nothing is opened, stored or
// written (the folder before the NUL least of all).
TEST_F(PathChecks, ANulInAnyPathArgumentIsRefused) {
  // A real, empty folder, so that a path cut at the NUL would name something that can be opened,
  // and any use of it would show.
  const std::string other = (base / "other").string();
  fs::create_directories(other);
  // As text, "other", the NUL and "/../work" fold back to the project folder, while the system
  // would stop at the NUL and open "other". The doubled backslash keeps the escape as six
  // characters for the JSON parser to turn into a NUL.
  const std::string mine = other + "\\u0000/../work";   // JSON text: names "other" to the system
  // Decoded, this is six bytes that the system would read as just "a", which is why a file of that
  // name is looked for at the end.
  const std::string nul = "a\\u0000b.md";
  // The NUL is put in each place a command takes a path: old and new names, a later list element
  // after a good one, and a destination with no sources at all.
  const std::pair<const char*, std::string> cases[] = {
      {"set_root_path", "{\"path\":\"" + mine + "\"}"},
      {"validate_folder_path", "{\"path\":\"" + mine + "\"}"},
      {"check_project_storage", "{\"path\":\"" + mine + "\"}"},
      {"read_file", "{\"path\":\"notes/" + nul + "\"}"},
      {"write_file", "{\"path\":\"" + nul + "\",\"content\":\"x\"}"},
      {"write_file_binary", "{\"path\":\"" + root.string() + "/" + nul + "\",\"data\":[1]}"},
      {"list_files", "{\"subpath\":\"notes\\u0000\"}"},
      {"rename_item", "{\"oldPath\":\"notes/a.md\",\"newPath\":\"" + nul + "\"}"},
      {"delete_item", "{\"path\":\"notes\\u0000/a.md\"}"},
      {"get_absolute_paths", "{\"relativePaths\":[\"notes/a.md\",\"" + nul + "\"]}"},
      {"import_external_files", "{\"sourcePaths\":[\"" + other + "\\u0000/x.md\"],\"destFolder\":\"notes\"}"},
      {"import_external_files", "{\"sourcePaths\":[],\"destFolder\":\"notes\\u0000\"}"},
      {"get_file_versions", "{\"filePath\":\"" + nul + "\"}"},
      {"update_external_tags", "{\"filePath\":\"" + nul + "\",\"tags\":[\"t\"]}"},
      {"keep_recovery_draft", "{\"path\":\"" + nul + "\",\"text\":\"t\"}"},
  };
  // Declared before the session, so it is destroyed after it; the configuration is written here
  // and not in the user's own home.
  testing::TempDir home;
  testing::CliSession cli(home.str(), {"--root", root.string()});
  // One session takes all the commands in turn. set_root_path comes first, so if it were accepted
  // the later rows would run against another folder; the root is asked for again afterwards.
  for (const auto& [command, args] : cases) EXPECT_EQ(cli.error(command, args), "Invalid path characters") << command;
  EXPECT_EQ(cli.ok("get_root_path"), testing::json_string(root.string()));
  EXPECT_EQ(cli.finish(), 0);
  // The stored root is still the project's, never the text with the NUL.
  EXPECT_EQ(testing::read_file(home / ".velna/config.json"),
            "{\n  \"root_path\": " + testing::json_string(root.string()) + "\n}");
  EXPECT_TRUE(fs::is_empty(other));
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_EQ(testing::read_file(root / "notes/a.md"), "alpha");

  // A stored root holding one (written by hand, or by an older version)
  // opens no project.
  testing::write_file(home / ".velna/config.json", "{\"root_path\":\"" + mine + "\"}");
  // Started without "--root", so the only root it could take up is the one just written to the
  // configuration.
  testing::CliSession again(home.str());
  // The bad root is dropped without an error: the reload succeeds, and the root then reads as
  // null.
  EXPECT_EQ(again.ok("reload_state"), "null");
  EXPECT_EQ(again.ok("get_root_path"), "null");
}

}  // namespace
}  // namespace velna
