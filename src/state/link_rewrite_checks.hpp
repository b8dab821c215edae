#pragma once
// What a link rewrite record may write into a note. The record is read back
// from the data folder, where anything may have put it (a project copied
// from elsewhere, a hand edit), and finishing it writes its replacement
// texts into the user's notes. So a replacement is trusted only when it is
// a link target of the kind it says, leading to a place in the project:
// - no line break or other control character, in the old text or the new;
// - the new text is a target and an optional "#anchor", holding none of the
//   characters that end or open markup ("[", "]", "|", "<", ">", "`", and
//   for a Markdown link "(", ")");
// - a wiki link's target is a plain project path (relative, no "..", not
//   Velna's own files); a Markdown link's target starts with "./" or "../"
//   (as the rewrite writes it: never a scheme) and, taken from the note's
//   folder, stays inside the project and names no file of Velna's own.
#include <optional>
#include <string>

#include "records/graph_records.hpp"

namespace velna {

// None when the replacement may be written; else why not, for a warning.
std::optional<std::string> link_rewrite_refusal(const LinkReplacement& r);

}  // namespace velna
