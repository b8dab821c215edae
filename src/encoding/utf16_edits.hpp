#pragma once
// Edits that the page made in a text it holds as JavaScript strings, with
// places counted in UTF-16 code units, applied here to the same text held as
// UTF-8: a save then carries what the person changed, not the whole note.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velna {

// Replaces [from, to) of the text with `insert` (UTF-8).
struct TextEdit {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string insert;
};

inline constexpr std::string_view kEditsOutOfOrder = "The edits are out of order or overlap";
inline constexpr std::string_view kEditPastEnd = "An edit reaches past the end of the text";
inline constexpr std::string_view kEditSplitsLetter = "An edit falls inside a letter";
// The page sends at most 5,000 edits in one save (past that it sends the
// whole text); ten times that bounds what one request may cost.
inline constexpr size_t kMaxEditsPerSave = 50'000;
inline constexpr std::string_view kTooManyEdits = "Too many edits in one save (at most 50,000)";

// The text with every edit made. Places count UTF-16 code units of `text`
// as it is before any edit (valid UTF-8 expected); the edits come in
// ascending order and do not overlap (one may start where the last ended).
// Refused, with the texts above, when there are more than kMaxEditsPerSave,
// when they are out of order or reach past the end, or when the text made
// would hold half of a letter beyond U+FFFF: an edit may cut such a letter
// only where the page's text stays whole (both halves deleted by two
// touching edits, say). One pass over the text and the edits, never
// rescanning: the cost is linear in both.
Result<std::string> apply_utf16_edits(std::string_view text, const std::vector<TextEdit>& edits);

}  // namespace velna
