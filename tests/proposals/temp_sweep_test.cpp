// What the sweeps of temp files at an opening take, and what they leave: a
// temp file beside documents is this program's only when its name carries
// the mark and tag this program writes; the shared files' temps follow the
// protocol the connector shares; the data folder's are all the stores'.
// Driven through `velna-cli`, one-shot and --script, on user files and
// folders of every shape the sweeps look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/project_dir.hpp"
#include "platform/temp_names.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::path_arg;
using velna::testing::run_cli;
using velna::testing::set_age_seconds;
using velna::testing::TempDir;

const std::string kTag = "0123456789abcdef";
std::string marked(const std::string& name, const std::string& pid = "4242", const std::string& number = "1") {
  return "." + name + ".tmp.velna-" + kTag + "." + pid + "." + number;
}

enum class Shape { File, Folder, Link };

// One entry of the project: where, what, how old, and whether an opening
// takes it. Entries in subfolders are swept by the walk of the whole
// project, which a one-shot run leaves to the window and script sessions.
struct Entry {
  std::string rel;
  Shape shape;
  double age_seconds;
  bool taken;
};

const std::vector<Entry> kEntries = {
    // Users' files that look like temp files, old and new, at every depth.
    {".notes.tmp.2024.1", Shape::File, 120, false},
    {".backup.tmp.20231231.1", Shape::File, 3600, false},
    {".c.md.tmp.4242.3", Shape::File, 10, false},
    {"d.md.tmp.4242.4", Shape::File, 120, false},
    {"report.tmp.final.docx", Shape::File, 120, false},
    {"sub/.draft.md.tmp.12.3", Shape::File, 120, false},
    {"sub/deeper/.x.tmp.1.1", Shape::File, 120, false},
    {"sub/.velna_reads.json.tmp.1.1", Shape::File, 120, false},
    // Near misses of the marked form.
    {".a.md.tmp.velna-0123456789abcde.4242.1", Shape::File, 120, false},    // a tag one digit short
    {".a.md.tmp.velna-0123456789ABCDEF.4242.1", Shape::File, 120, false},   // capitals
    {"a.md.tmp.velna-0123456789abcdef.4242.1", Shape::File, 120, false},    // not hidden
    {".a.md.tmp.velna-0123456789abcdef.4242.1.bak", Shape::File, 120, false},
    {".a.md.tmp.velna-0123456789abcdef.4242", Shape::File, 120, false},
    {".tmp.velna-0123456789abcdef.4242.1", Shape::File, 120, false},        // no name before it
    // The marked form: taken once a minute old, never while young, never a
    // folder or a link, never inside a hidden folder.
    {marked("a.md"), Shape::File, 120, true},
    {marked("b.md", "7", "0"), Shape::File, 61.5, true},
    {marked("young.md"), Shape::File, 30, false},
    {marked("future.md"), Shape::File, -3600, false},
    {"sub/" + marked("e.md"), Shape::File, 120, true},
    {"sub/deeper/" + marked("f.md"), Shape::File, 120, true},
    {"sub/" + marked("folder.md"), Shape::Folder, 120, false},
    {"sub/" + marked("link.md"), Shape::Link, 120, false},
    {".hidden/" + marked("g.md"), Shape::File, 120, false},
    // The shared files' temps, the connector's included.
    {".velna_reads.json.tmp.512.3", Shape::File, 120, true},
    {".velna_proposals.json.tmp.77.0", Shape::File, 120, true},
    {".velna_proposals.json.tmp.512.4", Shape::File, 30, false},
    // The data folder: every temp of a store at its top and in its content
    // folder; the semantic folder is not looked at.
    {".velna.nosync/graph_index.json.tmp.512.4", Shape::File, 120, true},
    {".velna.nosync/graph_index.json.tmp.512.5", Shape::File, 30, false},
    {".velna.nosync/content/" + std::string(64, 'a') + ".md.tmp.4242.5", Shape::File, 120, true},
    {".velna.nosync/semantic/index.json.tmp.512.5", Shape::File, 120, false},
};

bool in_subfolder_of_documents(const std::string& rel) {
  return rel.find('/') != std::string::npos && !rel.starts_with(".velna.nosync/");
}

void make_entries(const TempDir& project) {
  project.write("sub/deeper/kept.md", "the user's text\n");
  for (const auto& e : kEntries) {
    const fs::path p = project.path() / e.rel;
    fs::create_directories(p.parent_path());
    switch (e.shape) {
      case Shape::File: velna::testing::write_file(p, "x"); break;
      case Shape::Folder: fs::create_directory(p); break;
      case Shape::Link: fs::create_symlink("deeper/kept.md", p); break;
    }
    if (e.shape != Shape::Link) set_age_seconds(p, e.age_seconds);
  }
}

void expect_swept(const TempDir& project, bool whole_project, const std::string& err) {
  for (const auto& e : kEntries) {
    const bool taken = e.taken && (whole_project || !in_subfolder_of_documents(e.rel));
    EXPECT_EQ(fs::exists(fs::symlink_status(project.path() / e.rel)), !taken) << e.rel;
    const std::string line = "Cleaned orphaned temp file: " + (project.path() / e.rel).string() + "\n";
    if (!taken) {
      EXPECT_EQ(err.find(line), std::string::npos) << e.rel;
    }
  }
  EXPECT_EQ(velna::testing::read_file(project.path() / "sub/deeper/kept.md"), "the user's text\n");
}

TEST(TempSweep, AScriptSessionTakesOnlyTheProgramsOwnTemps) {
  TempDir home, project;
  make_entries(project);
  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("set_root_path", path_arg(project.str())), "null");
  EXPECT_EQ(cli.finish(), 0);  // after the background sweep of every folder
  expect_swept(project, true, cli.stderr_text());
}

TEST(TempSweep, AOneShotRunTakesOnlyTheProgramsOwnTemps) {
  TempDir home, project;
  make_entries(project);
  const auto run = run_cli(home.str(), {"--root", project.str(), "get_root_path"});
  ASSERT_EQ(run.status, 0) << run.err;
  expect_swept(project, false, run.err);
}

// The names this program gives its temp files are the ones the sweep takes,
// a long document's name cut short included; nothing else reads as one.
TEST(TempSweep, TheProgramsOwnTempNamesAreKnownAgain) {
  for (const std::string& name : {std::string("a.md"), std::string(250, 'n'), std::string("x.tmp.1.2")}) {
    const std::string temp = document_temp_name(name, 4242, 17, 255);
    EXPECT_LE(temp.size(), 255u);
    EXPECT_EQ(document_temp_writer(temp), 4242) << temp;
    EXPECT_EQ(store_temp_writer(store_temp_name(name, 99, 3)), 99);
  }
  TempDir dir;
  auto opened = open_project_dir(dir.path());
  ASSERT_TRUE(opened.ok());
  auto temp = create_temp_beside(opened->fd.fd, "doc.md", std::nullopt, TempStyle::Document);
  ASSERT_TRUE(temp.ok());
  EXPECT_EQ(document_temp_writer(temp->temp_name), ::getpid()) << temp->temp_name;
  for (const auto& e : kEntries) {
    // The look-alikes and near misses: old files no rule but the name keeps.
    const bool look_alike = !e.taken && e.shape == Shape::File && e.age_seconds > 60 &&
                            !e.rel.starts_with(".hidden/") && !e.rel.starts_with(".velna");
    if (look_alike) {
      EXPECT_FALSE(document_temp_writer(fs::path(e.rel).filename().string())) << e.rel;
    }
  }
}

}  // namespace
}  // namespace velna
