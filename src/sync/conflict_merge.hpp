#pragma once
// The text merge of a note and its conflict copy: libgit2's three-way file
// merge against their last common text, or against the lines both texts
// share when there is none. Blocks changed on one side only are taken as
// they are; a block both sides changed keeps both sides' lines (the note's
// first), so accepting the whole merge loses no text, and is named as a
// clash for the person to settle.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velna {

struct MergeClash {
  std::string ours;    // the note's lines of the block
  std::string theirs;  // the copy's lines of the block
};

struct MergedTexts {
  std::string text;
  std::vector<MergeClash> clashes;  // in the text's order
  bool three_way = false;           // a common text was given
};

// "The texts could not be merged: {}" with libgit2's message.
Result<MergedTexts> merge_conflict_texts(const std::optional<std::string>& base, std::string_view ours,
                                         std::string_view theirs);

// The lines both texts have, in order (their longest common run of lines, as
// the line diff finds it): the stand-in common text of a two-way merge.
std::string shared_lines(std::string_view ours, std::string_view theirs);

}  // namespace velna
