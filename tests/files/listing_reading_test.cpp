// Listing folders and the tree, and reading project files by kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "project_fixture.hpp"
#include "records/json/codec.hpp"
#include "support/link_chain.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

using Listing = testing::ProjectFixture;

// Checks what the project commands answer about files: the flat listing, the nested tree, text and
// byte reads, the hash of a text, and the drag icon lookup. Each test builds a small folder, calls
// the command and compares names, compact JSON or the error text. names_of reduces a flat listing
// to its names in order, so that one vector comparison covers both which entries are there and how
// they are sorted.
std::vector<std::string> names_of(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_F(Listing, FoldersFirstByLowerCaseNameAndHiddenNamesLeftOut) {
  fs::create_directories(root / "b");
  fs::create_directories(root / "A");
  fs::create_directories(root / ".velna.nosync");
  write("c.md", "");
  write("B.md", "");
  write(".velna_proposals.json", "{}");
  write(".hidden", "");
  write("Émile.md", "");
  write("ab.md", "");
  write("a.md", "");
  auto listed = list_files(*state, std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // "é" sorts by its lower case, after every ASCII letter; "a.md" before "ab.md".
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"A", "b", "a.md", "ab.md", "B.md", "c.md", "Émile.md"}));
  EXPECT_EQ(json::to_compact((*listed)[0]), R"({"path":"A","name":"A","is_directory":true})");

  write("b/inner.md", "");
  auto inner = list_files(*state, std::string("b"));
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(json::to_compact(*inner), R"([{"path":"b/inner.md","name":"inner.md","is_directory":false}])");
  // An empty path means the root, as no path does. The file written into b since the first listing
  // makes no difference, because the flat listing does not go into subfolders.
  EXPECT_EQ(json::to_compact(*list_files(*state, std::string(""))), json::to_compact(*listed));
}

TEST_F(Listing, TreeDepthKindsAndLinks) {
  write("docs/guide.md", "");
  write("docs/deep/photo.png", "");
  write("docs/deep/archive.zip", "");
  write("notes.unknownext", "");
  fs::create_directories(outside / "elsewhere");
  testing::write_file(outside / "elsewhere/x.md", "");
  link("docs/deep/loop", root / "docs");  // back to an ancestor
  link("out", outside / "elsewhere");     // leaves the project
  link("broken", root / "missing");       // a link to nothing counts as a file

  auto whole = list_files_tree(*state, std::nullopt, std::nullopt);
  ASSERT_TRUE(whole.ok()) << whole.error();
  // The children field tells three cases apart: a list for a folder that was entered, null for a
  // folder shown but not entered (loop and out), and an empty list for a file, the broken link
  // among them.
  EXPECT_EQ(json::to_compact(*whole),
            R"([{"path":"docs","name":"docs","is_directory":true,"is_editable":false,"is_viewable":false,"children":[)"
            R"({"path":"docs/deep","name":"deep","is_directory":true,"is_editable":false,"is_viewable":false,"children":[)"
            R"({"path":"docs/deep/loop","name":"loop","is_directory":true,"is_editable":false,"is_viewable":false,"children":null},)"
            R"({"path":"docs/deep/archive.zip","name":"archive.zip","is_directory":false,"is_editable":false,"is_viewable":false,"children":[]},)"
            R"({"path":"docs/deep/photo.png","name":"photo.png","is_directory":false,"is_editable":false,"is_viewable":true,"children":[]}]},)"
            R"({"path":"docs/guide.md","name":"guide.md","is_directory":false,"is_editable":true,"is_viewable":true,"children":[]}]},)"
            R"({"path":"out","name":"out","is_directory":true,"is_editable":false,"is_viewable":false,"children":null},)"
            R"({"path":"broken","name":"broken","is_directory":false,"is_editable":true,"is_viewable":true,"children":[]},)"
            R"({"path":"notes.unknownext","name":"notes.unknownext","is_directory":false,"is_editable":true,"is_viewable":true,"children":[]}])");

  // Depth 0 stops at the root's own entries. They come in the same order as above, so index 0 is
  // docs and index 2 is the broken link.
  auto top = list_files_tree(*state, std::nullopt, 0u);
  ASSERT_TRUE(top.ok());
  EXPECT_FALSE((*top)[0].children.has_value());
  ASSERT_TRUE((*top)[2].children.has_value());  // a file: an empty list
  auto one = list_files_tree(*state, std::string("docs"), 1u);
  ASSERT_TRUE(one.ok());
  // Paths stay relative to the project root even when the walk starts at docs.
  EXPECT_EQ((*one)[0].path, "docs/deep");
  ASSERT_TRUE((*one)[0].children.has_value());
  EXPECT_FALSE((*one)[0].children->front().children.has_value());  // "loop" is at the limit
}

// A folder of hundreds of entries, made in a shuffled order with mixed case,
// holds its entries in the same order as the small cases above: folders
// first, then by the lower-cased name; a folder's children likewise.
TEST_F(Listing, AFolderOfHundredsIsSortedLikeAFewEntries) {
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) {
    // 7919 and 400 share no factor, so the 400 numbers are all different and no two names tie once
    // lower-cased. Every third name has a capital N and every fifth is a folder, which gives 80
    // folders and 320 files: i = 0 gives the folder N000, i = 1 the file n319.md, i = 3 the file
    // N157.md.
    names.push_back(fmt::format("{}{:03}{}", (i % 3) ? "n" : "N", (i * 7919) % 400, i % 5 ? ".md" : ""));
  }
  std::vector<std::string> expected_dirs, expected_files;
  for (const auto& n : names) {
    if (n.ends_with(".md")) {
      write("big/" + n, "");
      expected_files.push_back(n);
    } else {
      fs::create_directories(root / "big" / n);
      write("big/" + n + "/inner-" + n + ".md", "");
      expected_dirs.push_back(n);
    }
  }
  const auto lower = [](std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const auto by_lower = [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); };
  std::sort(expected_dirs.begin(), expected_dirs.end(), by_lower);
  std::sort(expected_files.begin(), expected_files.end(), by_lower);
  std::vector<std::string> expected = expected_dirs;
  expected.insert(expected.end(), expected_files.begin(), expected_files.end());

  auto tree = list_files_tree(*state, std::nullopt, std::nullopt);
  ASSERT_TRUE(tree.ok()) << tree.error();
  // big is the only entry at the root, so front() below is that folder.
  ASSERT_EQ(tree->size(), 1u);
  const auto& big = *tree->front().children;
  std::vector<std::string> got;
  for (const auto& n : big) got.push_back(n.name);
  EXPECT_EQ(got, expected);
  for (const auto& n : big) {
    if (!n.is_directory) continue;
    // Each folder must bring its own child along when it is sorted; a child left with the wrong
    // parent would show in the path.
    ASSERT_TRUE(n.children && n.children->size() == 1) << n.name;
    EXPECT_EQ(n.children->front().path, "big/" + n.name + "/inner-" + n.name + ".md");
  }
  auto flat = list_files(*state, std::string("big"));
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(names_of(*flat), expected);
}

// Folders c0 .. c22, each holding one file and two links to the next: the
// tree follows each linked folder once and shows a second link to it like a
// loop, so its size grows with the depth, not with 2^depth.
TEST_F(Listing, SharedFolderLinksAreShownOnce) {
  constexpr int kDepth = 22;
  testing::make_shared_link_chain(root, kDepth);
  auto tree = list_files_tree(*state, std::nullopt, std::nullopt);
  ASSERT_TRUE(tree.ok()) << tree.error();
  size_t nodes = 0, entered_links = 0, shown_as_loop = 0;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const std::vector<FileTreeNode>&)> count = [&](const std::vector<FileTreeNode>& level) {
    for (const auto& n : level) {
      ++nodes;
      // The links are the entries named a and b. One with children was followed, one without was
      // only shown.
      if (n.is_directory && (n.name == "a" || n.name == "b")) ++(n.children ? entered_links : shown_as_loop);
      if (n.children) count(*n.children);
    }
  };
  count(*tree);
  EXPECT_EQ(entered_links, static_cast<size_t>(kDepth));  // each linked folder once
  // 10 * 23 = 230 nodes at the most. Following both links at each of the 22 levels would reach the
  // last folder 2^22 = 4,194,304 times.
  EXPECT_LT(nodes, static_cast<size_t>(10 * (kDepth + 1)));
  EXPECT_GT(shown_as_loop, 0u);
  // The same folders in a walk that starts below the root.
  auto below = list_files_tree(*state, std::string("c3"), std::nullopt);
  ASSERT_TRUE(below.ok()) << below.error();
}

TEST_F(Listing, ReadingByKind) {
  write("bom.md", "\xEF\xBB\xBF# Title\r\n");
  // The length 6 is given because the text holds NUL bytes, at which a plain literal would be cut
  // off. The literal is split after \xFE because the a that follows would otherwise be read as
  // another hex digit.
  write("utf16.md", std::string("\xFF\xFE" "a\0b\0", 6));
  write("utf16.txt", std::string("\xFF\xFE" "h\0i\0", 6));
  write("latin.txt", "caf\xE9");
  write("zeros.txt", std::string(100, '\0') + "text");
  write("picture.png", "\x89PNG\r\n\x1A\n");
  write("empty.bin", "");
  EXPECT_EQ(*read_file(*state, "bom.md"), "\xEF\xBB\xBF# Title\r\n");  // exactly as stored
  // The extension decides: the .md file is taken strictly as UTF-8 and fails, while the .txt file
  // with the same encoding is decoded by its FF FE mark, so that h 0 i 0 becomes "hi".
  EXPECT_EQ(outcome(read_file(*state, "utf16.md")), "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(*read_file(*state, "utf16.txt"), "hi");
  // A lone E9 is not valid UTF-8; it is read as Latin-1 and answered as the two bytes C3 A9.
  EXPECT_EQ(*read_file(*state, "latin.txt"), "café");
  EXPECT_EQ(outcome(read_file(*state, "zeros.txt")), "Cannot open binary file as text");
  // The first byte, 89, cannot begin a UTF-8 character, so the text read fails, while the byte
  // read below gives the same file unchanged.
  EXPECT_EQ(outcome(read_file(*state, "picture.png")), "Failed to read file: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_binary(*state, "picture.png")->bytes, "\x89PNG\r\n\x1A\n");
  EXPECT_EQ(read_file_binary(*state, "empty.bin")->bytes, "");
}

// The hash the page compares with what it last read or saved is the hash of
// exactly the text read_file answers, whatever the kind, and it fails as
// read_file fails.
TEST_F(Listing, TextHashIsThatOfTheTextRead) {
  write("bom.md", "\xEF\xBB\xBF# Title\r\n");
  write("utf16.txt", std::string("\xFF\xFE" "h\0i\0", 6));
  write("latin.txt", "caf\xE9");
  write("utf16.md", std::string("\xFF\xFE" "a\0b\0", 6));
  write("zeros.txt", std::string(100, '\0') + "text");
  // Written out in full so that this check does not rest on sha256_hex. A hash of the stored
  // bytes, with the single E9, would be different.
  EXPECT_EQ(*get_file_text_hash(*state, "latin.txt"), "850f7dc43910ff890f8879c0ed26fe697c93a067ad93a7d50f466a7028a9bf4e");  // of "café" in UTF-8
  // The last four cannot be read as text: UTF-16 in an .md file, a binary file, a missing file and
  // a path outside the project. For these the two error texts must agree.
  for (const std::string path : {"bom.md", "utf16.txt", "latin.txt", "utf16.md", "zeros.txt", "missing.md", "../out.md"}) {
    auto text = read_file(*state, path);
    auto hash = get_file_text_hash(*state, path);
    if (text.ok()) {
      EXPECT_EQ(outcome(hash), "ok") << path;
      if (hash.ok()) {
        EXPECT_EQ(*hash, sha256_hex(*text)) << path;
      }
    } else {
      EXPECT_EQ(outcome(hash), text.error()) << path;
    }
  }
}

TEST_F(Listing, AFifoIsNeverWaitedFor) {
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  // With no writer on the pipe a plain blocking open would never return, so a mistake here shows
  // as a hang, not as a failed check.
  EXPECT_EQ(outcome(read_file(*state, "pipe.md")), "Failed to read file: Not a regular file");
  // Nor replaced by a regular file.
  EXPECT_EQ(outcome(velna::write_file(*state, "pipe.md", "x")), "Failed to open file for writing: not a regular file");
  struct stat st{};
  ASSERT_EQ(::lstat((root / "pipe.md").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Listing, AnUnreadableFolderAnywhereFailsTheTree) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  write("a/b/c.md", "");
  fs::permissions(root / "a/b", fs::perms::none);
  // One folder that cannot be read fails the whole answer; it is not left out without a word.
  EXPECT_EQ(outcome(list_files_tree(*state, std::nullopt, std::nullopt)),
            "Failed to read directory: Permission denied (os error 13)");
  // At depth 1, a/b is listed but never opened, so its permissions do not matter.
  EXPECT_EQ(outcome(list_files_tree(*state, std::nullopt, 1u)), "ok");
  // Given back so that the folder can be emptied and removed afterwards.
  fs::permissions(root / "a/b", fs::perms::owner_all);
}

TEST(DragIcon, ResourceFolder) {
  testing::TempDir resources;
  AppHandle app{nullptr, resources.path()};
  EXPECT_EQ(outcome(get_drag_icon_path(app)), "No drag icon found");
  resources.write("icons/icon.png", "png");
  EXPECT_EQ(*get_drag_icon_path(app), (resources / "icons/icon.png").string());
  // icon.png is still there, so this shows that 32x32.png is preferred and icon.png is the
  // fallback.
  resources.write("icons/32x32.png", "png");
  EXPECT_EQ(*get_drag_icon_path(app), (resources / "icons/32x32.png").string());
}

}  // namespace
}  // namespace velna
