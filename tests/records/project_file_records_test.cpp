// Replies of the project-file commands and the storage checks: compact text
// with every member written, none as null.
#include <gtest/gtest.h>

#include "records/project_file_records.hpp"

namespace velna {
namespace {

// The flat listing writes three members for an entry, while the tree adds is_editable, is_viewable
// and a nested children list. Both replies are bare arrays with no wrapping object.
TEST(ProjectFileReplies, FlatAndTreeListings) {
  const std::vector<FileEntry> entries = {{"docs", "docs", true}, {"docs/a.md", "a.md", false}};
  EXPECT_EQ(json::to_compact(entries),
            R"([{"path":"docs","name":"docs","is_directory":true},{"path":"docs/a.md","name":"a.md","is_directory":false}])");

  // Nodes are filled by position, so two neighbouring booleans swapped here would still compile
  // and only show up in the expected text. An empty vector of children is written as [].
  const FileTreeNode file{"docs/a.md", "a.md", false, true, true, std::vector<FileTreeNode>{}};
  // A directory whose children are nullopt is written with "children":null, which keeps it
  // distinct from one whose list is present but empty.
  const FileTreeNode at_limit{"docs/deep", "deep", true, false, false, std::nullopt};
  // The nested nodes check that children go through the same writer as the top level and keep the
  // order of the vector.
  const std::vector<FileTreeNode> tree = {
      {"docs", "docs", true, false, false, std::vector<FileTreeNode>{file, at_limit}},
      {"x.png", "x.png", false, false, true, std::vector<FileTreeNode>{}},
  };
  EXPECT_EQ(json::to_compact(tree),
            R"([{"path":"docs","name":"docs","is_directory":true,"is_editable":false,"is_viewable":false,"children":[)"
            R"({"path":"docs/a.md","name":"a.md","is_directory":false,"is_editable":true,"is_viewable":true,"children":[]},)"
            R"({"path":"docs/deep","name":"deep","is_directory":true,"is_editable":false,"is_viewable":false,"children":null}]},)"
            R"({"path":"x.png","name":"x.png","is_directory":false,"is_editable":false,"is_viewable":true,"children":[]}])");
  // An empty tree is still an array, not null.
  EXPECT_EQ(json::to_compact(std::vector<FileTreeNode>{}), "[]");
}

TEST(ProjectFileReplies, SearchResponses) {
  // Only search_id is set, so the rest of the expected text pins the defaults: zero, false, an
  // empty array and an empty object.
  SearchResponse empty;
  empty.search_id = "q-17";
  EXPECT_EQ(json::to_compact(empty),
            R"({"results":[],"total_matches":0,"truncated":false,"search_id":"q-17","file_match_counts":{}})");

  SearchResponse found;
  // A name match has no line or context, so its last four members become null. In the content
  // match the line after is an empty string and must stay "", because null would say that there
  // was none. The quotes and the tab in the context line check escaping.
  found.results = {
      {"notes/plan.md", "plan.md", "name", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"notes/plan.md", "plan.md", "content", 4, "## Goals", "- a \"plan\"\tnow", ""},
  };
  found.total_matches = 2;
  found.truncated = true;
  found.search_id = "q-18";
  // The per-file counts form an object keyed by path. Both results belong to the same file, hence
  // 2.
  found.file_match_counts = {{"notes/plan.md", 2}};
  EXPECT_EQ(json::to_compact(found),
            R"({"results":[{"file_path":"notes/plan.md","file_name":"plan.md","match_type":"name","line_number":null,)"
            R"("context_before":null,"context_line":null,"context_after":null},{"file_path":"notes/plan.md",)"
            R"("file_name":"plan.md","match_type":"content","line_number":4,"context_before":"## Goals",)"
            R"("context_line":"- a \"plan\"\tnow","context_after":""}],"total_matches":2,"truncated":true,)"
            R"("search_id":"q-18","file_match_counts":{"notes/plan.md":2}})");
}

TEST(ProjectFileReplies, ImportResult) {
  ImportResult r;
  // A copied item is a source and dest pair, a skipped one a path and reason pair. The errors list
  // is left untouched and must still appear as [].
  r.copied = {{"/home/ana/Downloads/a.pdf", "imports/a.pdf"}};
  r.skipped = {{"/home/ana/Downloads/.DS_Store", "Hidden file"}};
  EXPECT_EQ(json::to_compact(r),
            R"({"copied":[{"source":"/home/ana/Downloads/a.pdf","dest":"imports/a.pdf"}],)"
            R"("skipped":[{"path":"/home/ana/Downloads/.DS_Store","reason":"Hidden file"}],"errors":[]})");
  EXPECT_EQ(json::to_compact(ImportResult{}), R"({"copied":[],"skipped":[],"errors":[]})");
}

TEST(ProjectFileReplies, InitResultNestsTheCheckpointWithItsOwnRules) {
  // The checkpoint's own layout is not pinned here: the expected text is built with the same
  // writer, so a change to that layout leaves this test passing as long as nesting adds nothing.
  Checkpoint cp;
  cp.id = "a1b2c3d";
  cp.timestamp = DateTime{1765631234, 0};
  cp.trigger = CheckpointTrigger::Manual;
  cp.file_count = 2;
  const std::vector<std::pair<InitResult, std::string>> cases = {
      {{std::nullopt, std::nullopt}, R"({"checkpoint":null,"welcome_file_path":null})"},
      {{cp, "Welcome.md"},
       R"({"checkpoint":)" + json::to_compact(cp) + R"(,"welcome_file_path":"Welcome.md"})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::to_compact(value), text);
}

TEST(ProjectFileReplies, StorageInfoWritesProviderNamesAsTheyAre) {
  // Provider names keep the capitals of the enumerators, unlike the snake_case marker types in the
  // nested project scan.
  const std::vector<std::pair<CloudProvider, std::string>> cases = {
      {CloudProvider::None, "None"},           {CloudProvider::ICloud, "ICloud"},
      {CloudProvider::Dropbox, "Dropbox"},     {CloudProvider::GoogleDrive, "GoogleDrive"},
      {CloudProvider::OneDrive, "OneDrive"},
  };
  for (const auto& [provider, name] : cases) {
    EXPECT_EQ(json::to_compact(StorageInfo{provider, false}),
              R"({"cloud_provider":")" + name + R"(","is_network_drive":false})");
  }
  // The network flag does not depend on the provider: None together with true is written as given.
  EXPECT_EQ(json::to_compact(StorageInfo{CloudProvider::None, true}),
            R"({"cloud_provider":"None","is_network_drive":true})");
}

TEST(ProjectFileReplies, NestedProjectScan) {
  // The outer braces hold the list of found projects and then the stopped-early flag. The three
  // markers are written as velna_dir, proposals_file and both, in the order found.
  const NestedProjectScan scan{{{"/home/ana/Notes/old", NestedProjectMarker::VelnaDir},
                                {"/home/ana/Notes/b", NestedProjectMarker::ProposalsFile},
                                {"/home/ana/Notes/c", NestedProjectMarker::Both}},
                               true};
  EXPECT_EQ(json::to_compact(scan),
            R"({"found_projects":[{"path":"/home/ana/Notes/old","marker_type":"velna_dir"},)"
            R"({"path":"/home/ana/Notes/b","marker_type":"proposals_file"},)"
            R"({"path":"/home/ana/Notes/c","marker_type":"both"}],"scan_stopped_early":true})");
  EXPECT_EQ(json::to_compact(NestedProjectScan{}), R"({"found_projects":[],"scan_stopped_early":false})");
}

}  // namespace
}  // namespace velna
