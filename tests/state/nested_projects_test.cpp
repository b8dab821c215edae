/*
 * Builds small folder trees in temporary directories and checks what scan_for_nested_projects
 * reports for them: which markers make a folder a project, when the scan stops, what it passes
 * over and which paths are errors. Each test makes its own tree, so the cases share no state.
 * Where several finds are compared by path, they are first sorted or put in a map, which keeps the
 * tests independent of the order of the finds.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "state/nested_projects.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::TempDir;

TEST(NestedProjects, MarkersAndTheScannedFolderItself) {
  TempDir dir;
  dir.mkdir(".velna.nosync");  // the scanned folder is never reported
  dir.mkdir("both/.velna.nosync");
  dir.write("both/.velna_proposals.json", "{}");
  dir.mkdir("legacy/.velna");
  dir.write("file_only/.velna_proposals.json", "{}");
  // A folder that bears the proposals file's name is no marker, so folder_named is absent from the
  // expected map.
  dir.mkdir("folder_named/.velna_proposals.json");
  dir.mkdir("both/inner/.velna.nosync");  // inside a found project: not reported
  auto r = scan_for_nested_projects(dir.str());
  ASSERT_TRUE(r.ok());
  std::map<std::string, NestedProjectMarker> found;
  for (const auto& p : r->found_projects) found[p.path] = p.marker_type;
  const std::map<std::string, NestedProjectMarker> expected = {{"both", NestedProjectMarker::Both},
                                                               {"legacy", NestedProjectMarker::VelnaDir},
                                                               {"file_only", NestedProjectMarker::ProposalsFile}};
  EXPECT_EQ(found, expected);
  EXPECT_FALSE(r->scan_stopped_early);
}

TEST(NestedProjects, StopsAtFiveFinds) {
  // Four finds leave the flag false, five set it although the tree holds no more, and six still
  // give five results: the flag means the limit was reached, not that something was left out.
  for (int n : {4, 5, 6}) {
    TempDir dir;
    for (int i = 0; i < n; ++i) dir.mkdir("p" + std::to_string(i) + "/.velna.nosync");
    auto r = scan_for_nested_projects(dir.str());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->found_projects.size(), static_cast<size_t>(std::min(n, 5))) << n;
    EXPECT_EQ(r->scan_stopped_early, n >= 5) << n;
  }
}

TEST(NestedProjects, DepthSkippedNamesAndLinks) {
  TempDir dir;
  std::string ten, eleven;
  for (int i = 0; i < 10; ++i) ten += "d" + std::to_string(i) + "/";
  // Each name takes three characters with its slash, so cutting three from the 30 drops d9/ and
  // leaves d0 to d8; together with "deep" the project folder lies ten levels down.
  dir.mkdir("deep/" + ten.substr(0, ten.size() - 3) + "/.velna.nosync");  // depth 10
  dir.mkdir("deeper/" + ten + ".velna.nosync");                             // depth 11
  dir.mkdir("node_modules/p/.velna.nosync");
  dir.mkdir("build/p/.velna.nosync");
  dir.mkdir(".Git/p/.velna.nosync");
  // Found although build is skipped, so that name is matched by exact case.
  dir.mkdir("Build/p/.velna.nosync");
  TempDir outside;
  outside.mkdir("linked/.velna.nosync");
  // The link's target holds a marker, so "link" would be among the paths if the scan followed
  // links.
  fs::create_directory_symlink(outside.path() / "linked", dir.path() / "link");
  auto r = scan_for_nested_projects(dir.str());
  ASSERT_TRUE(r.ok());
  std::vector<std::string> paths;
  for (const auto& p : r->found_projects) paths.push_back(p.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Build/p", "deep/d0/d1/d2/d3/d4/d5/d6/d7/d8"}));
  EXPECT_FALSE(r->scan_stopped_early);
}

TEST(NestedProjects, ErrorForAFileOrMissingPath) {
  TempDir dir;
  const auto file = dir.write("f.txt", "x");
  auto r = scan_for_nested_projects(file.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Path does not exist or is not a directory: " + file.string());
  EXPECT_FALSE(scan_for_nested_projects(dir.str() + "/missing").ok());
}

}  // namespace
}  // namespace velna
