// The merge of a note with its conflict copy, and the choice of their last
// common text from the note's kept texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/conflict_history.hpp"
#include "sync/conflict_merge.hpp"

namespace velna {
namespace {

// Blank lines stand between the paragraphs, so an edit to one paragraph leaves unchanged lines
// before the next and the two can be merged apart.
const std::string kBase = "# Trip\n\nFirst paragraph about the train.\n\nSecond paragraph about the hotel.\n\nThird.\n";

// One merge and what must come of it. An empty base means that no common text is known, which the
// result has to report as not three-way.
struct MergeCase {
  const char* what;
  std::optional<std::string> base;
  std::string ours, theirs;
  std::vector<std::string> must_hold;  // every text either side wrote
  size_t clashes;
};

TEST(ConflictMerge, EachSideIsKeptAndOnlyBlocksChangedOnBothClash) {
  // Clashes count blocks, not lines or edits: in the fourth row the first paragraph differs on
  // both sides and counts once, while "Third, ours." was changed on one side only and adds
  // nothing. Without a base, differing texts clash, but a side that merely continues the other
  // does not: "A\nB\n" and "A\nB\nC\n" give "A\nB\nC\n" with 0 clashes.
  const std::vector<MergeCase> cases = {
      {"separate paragraphs merge cleanly", kBase,
       "# Trip\n\nFirst paragraph about the train, from the laptop.\n\nSecond paragraph about the hotel.\n\nThird.\n",
       "# Trip\n\nFirst paragraph about the train.\n\nSecond paragraph about the hotel, from the desktop.\n\nThird.\n",
       {"train, from the laptop.", "hotel, from the desktop."}, 0},
      {"one side adds at the end", kBase, kBase + "\nAdded here.\n", kBase,
       {"Added here."}, 0},
      {"the same paragraph keeps both texts", kBase,
       "# Trip\n\nFirst paragraph about the plane.\n\nSecond paragraph about the hotel.\n\nThird.\n",
       "# Trip\n\nFirst paragraph about the ship.\n\nSecond paragraph about the hotel.\n\nThird.\n",
       {"about the plane.", "about the ship."}, 1},
      {"a clash and a clean block together", kBase,
       "# Trip\n\nFirst paragraph about the plane.\n\nSecond paragraph about the hotel.\n\nThird, ours.\n",
       "# Trip\n\nFirst paragraph about the ship.\n\nSecond paragraph about the hotel.\n\nThird.\n",
       {"about the plane.", "about the ship.", "Third, ours."}, 1},
      {"no common text: both whole texts kept", std::nullopt,
       "# Trip\n\nOnly on the laptop.\n\nShared line.\n", "# Trip\n\nOnly on the desktop.\n\nShared line.\n",
       {"Only on the laptop.", "Only on the desktop.", "Shared line."}, 1},
      {"no common text, one side only adds", std::nullopt, "A\nB\n", "A\nB\nC\n", {"A\nB\nC\n"}, 0},
      {"texts without a last line end", kBase, "x\ny", "x\nz", {"y", "z"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = merge_conflict_texts(c.base, c.ours, c.theirs);
    ASSERT_TRUE(merged.ok()) << merged.error();
    // Looks for presence only, so the order of the two sides is left to the next test.
    for (const auto& text : c.must_hold) EXPECT_NE(merged->text.find(text), std::string::npos) << merged->text;
    EXPECT_EQ(merged->clashes.size(), c.clashes) << merged->text;
    EXPECT_EQ(merged->three_way, c.base.has_value());
    // No merge markers ever reach the text.
    EXPECT_EQ(merged->text.find("<<<<<<<"), std::string::npos) << merged->text;
    EXPECT_EQ(merged->text.find(">>>>>>>"), std::string::npos) << merged->text;
  }
}

// Both sides replace "old", so the block clashes. The text keeps ours first and theirs directly
// after it, between the unchanged "a" and "z", and the clash holds each side's lines with their
// line ends.
TEST(ConflictMerge, AClashNamesBothSidesLines) {
  auto merged = merge_conflict_texts(std::string("a\nold\nz\n"), "a\nmine\nz\n", "a\nyours\nz\n");
  ASSERT_TRUE(merged.ok());
  ASSERT_EQ(merged->clashes.size(), 1u);
  EXPECT_EQ(merged->clashes[0].ours, "mine\n");
  EXPECT_EQ(merged->clashes[0].theirs, "yours\n");
  EXPECT_EQ(merged->text, "a\nmine\nyours\nz\n");
}

// Lines only one text has drop out and the rest keep their order: "b" is missing from the second
// text and "x" and "y" from the first, which leaves a, c, d. Texts with nothing in common give an
// empty string.
TEST(ConflictMerge, SharedLinesAreTheLinesBothTextsHaveInOrder) {
  EXPECT_EQ(shared_lines("a\nb\nc\nd\n", "a\nx\nc\nd\ny\n"), "a\nc\nd\n");
  EXPECT_EQ(shared_lines("same\n", "same\n"), "same\n");
  EXPECT_EQ(shared_lines("one\n", "two\n"), "");
}

// The texts form a small family: orig grew out of older by a third paragraph, a1 and a2 are two
// laptop edits of orig, and b is a desktop edit of orig.
TEST(ConflictMerge, TheCommonTextIsTheLastOneBothDescendFrom) {
  const std::string orig = "title\n\npara one\n\npara two\n\npara three\n";
  const std::string older = "title\n\npara one\n\npara two\n";
  const std::string a1 = "title\n\npara one, laptop\n\npara two\n\npara three\n";
  const std::string a2 = "title\n\npara one, laptop again\n\npara two\n\npara three\n";
  const std::string b = "title\n\npara one\n\npara two\n\npara three, desktop\n";
  struct BaseCase {
    const char* what;
    // The order matters: orig and older both consist of lines found in a2 or b, and orig is
    // expected because it comes first.
    std::vector<std::string> kept;  // newest first
    std::string ours, theirs;
    std::optional<std::string> base;
  };
  // In the first row a1 is newer than orig but holds "para one, laptop", a line neither side has,
  // so the choice goes on to orig. The second row swaps the sides and also keeps a2, which equals
  // theirs and is passed over. With a2 alone nothing is left, and the result is empty.
  const std::vector<BaseCase> cases = {
      {"this machine saved twice since", {a1, orig, older}, a2, b, orig},
      {"the note came from the other machine", {a2, a1, orig, older}, b, a2, orig},
      {"a kept text equal to one side is never the base", {a2}, a2, b, std::nullopt},
      {"nothing kept", {}, a2, b, std::nullopt},
      {"an unrelated text is no base", {"completely\nother\nwords\n"}, a2, b, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(last_common_text(c.kept, c.ours, c.theirs), c.base);
  }
}

// A looser question than the one for the merge base. In the first call one side adds "e" and the
// other turns "c" into "x", so both still resemble the kept text. In the second the kept texts
// include the copy itself, which is enough although ours shares no line with it. The reverse is
// not: in the third call ours equals the kept text but the copy shares nothing. With nothing kept
// the answer is false even for equal texts.
TEST(ConflictMerge, OneVersionBothDescendFrom) {
  const std::string kept = "a\nb\nc\nd\n";
  EXPECT_TRUE(descend_from_one_version({kept}, "a\nb\nc\nd\ne\n", "a\nb\nx\nd\n"));
  EXPECT_TRUE(descend_from_one_version({"zzz\n", "copy\ntext\n"}, "other\n", "copy\ntext\n"));
  EXPECT_FALSE(descend_from_one_version({kept}, "a\nb\nc\nd\n", "totally\ndifferent\ncopy\n"));
  EXPECT_FALSE(descend_from_one_version({}, "a\n", "a\n"));
}

}  // namespace
}  // namespace velna
