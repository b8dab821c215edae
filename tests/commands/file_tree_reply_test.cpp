// The tree listing's reply written straight into one buffer must be the
// record codec's text for the same tree, byte for byte, whatever the tree
// holds: links of every kind, loops, the depth limit, names to escape.
#include <gtest/gtest.h>

#include "commands/project_file_bodies.hpp"
#include "records/json/codec.hpp"
#include "files/project_fixture.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

struct FileTreeReply : testing::ProjectFixture {
  void expect_same(const std::optional<std::string>& subpath, std::optional<std::uint32_t> depth) const {
    const auto nodes = list_files_tree(*state, subpath, depth);
    const auto text = list_files_tree_json(*state, subpath, depth);
    ASSERT_EQ(nodes.ok(), text.ok()) << subpath.value_or("(root)");
    if (!nodes.ok()) {
      EXPECT_EQ(nodes.error(), text.error());
      return;
    }
    EXPECT_EQ(*text, json::to_compact(*nodes)) << subpath.value_or("(root)") << " " << depth.value_or(99);
  }
};

TEST_F(FileTreeReply, SameTextAsTheCodec) {
  for (const char* rel : {"a.md", "B.txt", "notes/plan.md", "notes/deep/er/still/x.pdf", "Émile/ç.docx",
                          "quote\"back\\slash.md", "tab\there.md", "ctl\x01.txt", "img/p.PNG", "z/archive.zip",
                          "node_modules/pkg/index.js", "sub/ünï/weiß.markdown"}) {
    write(rel, "x");
  }
  write(std::string("bad-\xFF-name.md"), "x");
  fs::create_directories(root / "empty");
  fs::create_directories(outside / "far");
  testing::write_file(outside / "far/y.md", "y");
  fs::create_symlink(root / "notes", root / "link-a");
  fs::create_symlink(root / "notes", root / "link-b");  // the same folder through a second link
  fs::create_symlink(root, root / "notes/up");          // a loop
  fs::create_symlink(outside / "far", root / "away");   // out of the project
  fs::create_symlink(root / "missing", root / "dangling.md");
  fs::create_symlink(root / "a.md", root / "alias.md");
  fs::create_directories(root / ".velna.nosync");

  for (const std::optional<std::string>& sub : {std::optional<std::string>(), std::optional<std::string>("notes"),
                                                std::optional<std::string>("sub"), std::optional<std::string>("")}) {
    for (const auto depth : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0),
                             std::optional<std::uint32_t>(1), std::optional<std::uint32_t>(3)}) {
      expect_same(sub, depth);
    }
  }
  // Errors are the listing's own.
  expect_same(std::string("no-such-folder"), std::nullopt);
  expect_same(std::string("../elsewhere"), std::nullopt);
  EXPECT_EQ(list_files_tree_json(*state, std::string("missing"), std::nullopt).error(),
            list_files_tree(*state, std::string("missing"), std::nullopt).error());
}

TEST_F(FileTreeReply, EmptyProjectAndNoProject) {
  EXPECT_EQ(*list_files_tree_json(*state, std::nullopt, std::nullopt), "[]");
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(list_files_tree_json(*state, std::nullopt, std::nullopt).error(), "No root path set");
}

}  // namespace
}  // namespace velna
