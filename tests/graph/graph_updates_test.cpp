// The link graph kept in step with single-file changes.
#include <gtest/gtest.h>

#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

GraphIndex sample() {
  GraphIndex g = default_graph_index();
  g.files["a.md"] = FileGraphEntry{"markdown", {"x", "y"}, "inline", {}, {}, "h1"};
  g.files["b.md"] = FileGraphEntry{"markdown", {"x"}, "inline", {}, {}, "h2"};
  g.backlinks["b.md"] = {BacklinkEntry{"a.md", "b", "see [[b]]", 3}};
  g.broken_links = {BrokenLink{"a.md", "nowhere", 4, LinkType::WikiLink}};
  g.tags_index = {{"x", {"a.md", "b.md"}}, {"y", {"a.md"}}};
  return g;
}

TEST(GraphUpdates, RenameMovesTheKeyEverywhereAndStamps) {
  GraphIndex g = sample();
  rename_graph_file(g, "a.md", "notes/a.md");
  EXPECT_TRUE(g.files.contains("notes/a.md"));
  EXPECT_FALSE(g.files.contains("a.md"));
  EXPECT_EQ(g.backlinks.at("b.md")[0].source, "notes/a.md");
  EXPECT_EQ(g.broken_links[0].source, "notes/a.md");
  EXPECT_EQ(g.tags_index.at("x"), (std::vector<SharedText>{"notes/a.md", "b.md"}));
  EXPECT_TRUE(g.updated_at.ends_with("+00:00"));
}

TEST(GraphUpdates, RemoveAndUpdateKeepTheDerivedRecordsConsistent) {
  testing::TempDir root;
  GraphIndex g = sample();
  remove_graph_file(g, root.path(), "a.md");
  EXPECT_EQ(g.files.size(), 1u);
  EXPECT_TRUE(g.backlinks.empty());
  EXPECT_TRUE(g.broken_links.empty());
  EXPECT_EQ(g.tags_index, (TagsIndexMap{{"x", {"b.md"}}}));

  update_graph_file(g, root.path(), "b.md");  // gone from disk: removed
  EXPECT_TRUE(g.files.empty());
  root.write("photo.png", "png");
  update_graph_file(g, root.path(), "photo.png");
  EXPECT_EQ(g.files.at("photo.png").file_type, "image");
  EXPECT_EQ(g.files.at("photo.png").tags_source, "none");

  ASSERT_TRUE(save_graph_index(root.path(), g).ok());
  EXPECT_EQ(load_graph_index(root.str()).files.size(), 1u);
}

}  // namespace
}  // namespace velna
