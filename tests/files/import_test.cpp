// Importing outside files and folders: numbered names instead of
// overwriting, per-source outcomes, and the destination checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/project_file_bodies.hpp"
#include "project_fixture.hpp"
#include "records/json/codec.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

// Runs import_external_files against a temporary project and then checks both the files on disk
// and the copied, skipped and errors lists it reports. Sources are built in src, a second
// temporary folder outside the project. run is for imports that go through as a whole, where
// trouble with a single source shows up in the errors list; if the call itself fails, run records
// a test failure and hands back an empty result. Tests that expect the whole call to be refused go
// through outcome instead.
struct Import : testing::ProjectFixture {
  testing::TempDir src;
  ImportResult run(const std::vector<std::string>& sources, const std::string& dest = "") {
    auto r = import_external_files(*state, sources, dest);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : ImportResult{};
  }
};

TEST_F(Import, NumberedNamesNeverOverwrite) {
  const auto report = src.write("report.md", "r");
  const auto notes = src.write("notes", "n");
  const auto memo = src.write("memo.", "m");
  const auto rc = src.write(".bashrc", "b");
  // Round one takes the plain names, round two adds (1), round three (2). The number goes before
  // the extension of report.md; a trailing dot is dropped first, so "memo." becomes "memo (1)";
  // and .bashrc counts as a name without an extension, so its number goes last.
  for (int i = 0; i < 3; ++i) run({report.string(), notes.string(), memo.string(), rc.string()});
  for (const char* name : {"report.md", "report (1).md", "report (2).md", "notes", "notes (1)", "notes (2)", "memo.",
                           "memo (1)", "memo (2)", ".bashrc", ".bashrc (1)", ".bashrc (2)"}) {
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }
  const ImportResult r = run({report.string()});
  EXPECT_EQ(json::to_compact(r), R"({"copied":[{"source":")" + report.string() + R"(","dest":")" +
                                     (root / "report (3).md").string() + R"("}],"skipped":[],"errors":[]})");
}

TEST_F(Import, FoldersAndTheirOutcomes) {
  src.write("Docs/a.md", "a");
  src.write("Docs/sub/b.md", "b");
  src.write("Docs/.hidden/c.md", "c");
  src.write("Docs/.skip.md", "s");
  src.mkdir("Docs/empty");
  src.mkdir("Empty");
  src.write("Hidden/.only", "h");
  // The same name taken at the root must not matter: a free name is looked for in the destination
  // "in", where Docs is still free for the first import.
  fs::create_directories(root / "Docs");
  fs::create_directories(root / "in");
  fs::create_directory_symlink(src / "Docs", src / "Docs/sub/loop");  // must not walk forever

  const ImportResult r = run({(src / "Docs").string(), (src / "Empty").string(), (src / "Hidden").string(),
                              (src / "missing").string()},
                             "in");
  EXPECT_EQ(testing::read_file(root / "in/Docs/a.md"), "a");
  EXPECT_EQ(testing::read_file(root / "in/Docs/sub/b.md"), "b");
  EXPECT_FALSE(fs::exists(root / "in/Docs/.hidden"));
  EXPECT_FALSE(fs::exists(root / "in/Docs/.skip.md"));
  EXPECT_FALSE(fs::exists(root / "in/Docs/empty"));  // subfolders without files are not recreated
  EXPECT_TRUE(fs::is_directory(root / "in/Empty"));
  EXPECT_EQ(r.copied.size(), 2u);
  // The sizes are asserted, not just expected, because the lines after them index into the lists
  // and must not run on a list that is too short.
  ASSERT_EQ(r.skipped.size(), 2u);
  EXPECT_EQ(r.skipped[0].reason, "Folder is empty (created empty)");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(json::to_compact(r.errors[0]),
            R"({"path":")" + (src / "missing").string() + R"(","reason":"File or folder does not exist"})");

  // Importing the folder again numbers the folder itself, while the files inside keep their names:
  // in/Docs (1)/a.md.
  run({(src / "Docs").string()}, "in");
  EXPECT_EQ(testing::read_file(root / "in/Docs (1)/a.md"), "a");
}

// A source named like one of the app's own entries (in any letter case)
// would become the live proposals file, read records or data folder.
TEST_F(Import, SourcesNamedLikeTheAppsEntriesAreRefused) {
  const std::vector<fs::path> refused = {
      src.write(".velna_proposals.json", R"({"proposals":{"planted":{}}})"),
      src.write("upper/.VELNA_READS.json", "{}"),
      src.write(".velna.nosync/graph_index.json", "{}"),
      src.write(".Velna/config.json", "{}"),
  };
  const auto allowed = src.write(".env", "kept");  // other dot names are imported
  std::vector<std::string> sources;
  for (const auto& p : refused) sources.push_back(p.string());
  // The folders themselves are to be the sources, not the files written to bring them into being.
  // Positions 0 to 3 must stay in step with refused, since the errors are compared by index below.
  sources[2] = (src / ".velna.nosync").string();
  sources[3] = (src / ".Velna").string();
  sources.push_back(allowed.string());
  // The names are refused in a subfolder as well as at the root.
  for (const std::string dest : {"", "in"}) {
    fs::create_directories(root / "in");
    const ImportResult r = run(sources, dest);
    ASSERT_EQ(r.errors.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(r.errors[i].path, sources[i]);
      EXPECT_EQ(r.errors[i].reason, "Access to Velna's own files is not allowed");
    }
    ASSERT_EQ(r.copied.size(), 1u);
  }
  // This walk takes in both destinations. starts_with minds letter case, so each spelling used by
  // the sources has its own check.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".velna")) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".VELNA")) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".Velna")) << e.path();
  }
  EXPECT_EQ(testing::read_file(root / ".env"), "kept");
}

TEST_F(Import, DestinationChecks) {
  const auto file = src.write("f.md", "f");
  link("out", outside);
  // Three ways out of the project: a parent step, an absolute path, and a link inside the project
  // whose target is outside.
  EXPECT_EQ(outcome(import_external_files(*state, {file.string()}, "../work2")), "Destination is outside workspace");
  EXPECT_EQ(outcome(import_external_files(*state, {file.string()}, outside.string())), "Destination is outside workspace");
  EXPECT_EQ(outcome(import_external_files(*state, {file.string()}, "out")), "Destination is outside workspace");
  EXPECT_EQ(outcome(import_external_files(*state, {file.string()}, "nope")), "Destination folder does not exist: nope");
  EXPECT_EQ(outcome(import_external_files(*state, {file.string()}, ".velna.nosync")),
            "Access to Velna's own files is not allowed");
  EXPECT_TRUE(fs::is_empty(outside));
  write("plain.md", "p");
  // A plain file as the destination does not refuse the call; the failure is reported for the
  // source.
  const auto r = run({file.string()}, "plain.md");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].reason, "Failed to copy file: Not a directory (os error 20)");
  // Cleared last, because the checks above all need a root path.
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(outcome(import_external_files(*state, {file.string()}, "")), "No root path set");
}

TEST_F(Import, TakenNamesIncludeBrokenLinksAndEndAtNineHundredNinetyNine) {
  const auto file = src.write("x.md", "x");
  link("x.md", outside / "through-link.md");
  // The target of the link does not exist, so a test that follows links would take x.md for free,
  // and the copy would then create through-link.md outside the project.
  run({file.string()});
  EXPECT_FALSE(fs::exists(outside / "through-link.md"));
  EXPECT_EQ(testing::read_file(root / "x (1).md"), "x");
  // With the link x.md and x (1).md from the run above, this takes each name up to x (999).md, so
  // the next import finds none left.
  for (int i = 2; i <= 999; ++i) write("x (" + std::to_string(i) + ").md", "");
  const auto r = run({file.string()});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].reason, "Too many duplicate files");
}

TEST_F(Import, SpecialFilesAreNotWaitedFor) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  src.write("dir/a.md", "a");
  ASSERT_EQ(::mkfifo((src / "dir/pipe").c_str(), 0600), 0);
  const auto r = run({(src / "pipe").string(), (src / "dir").string()});
  EXPECT_EQ(r.copied.size(), 1u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].reason, "Failed to copy file: not a regular file");
}

}  // namespace
}  // namespace velna
