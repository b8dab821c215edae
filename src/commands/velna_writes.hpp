#pragma once
// Velna's mark on the documents it writes, so that the history can tell a
// text Velna wrote from one another program wrote. After each write of a
// document, the SHA-256 of the bytes written goes into an extended attribute
// of the file. A document whose bytes still hash to its mark holds the text
// Velna wrote; a change by another program leaves no mark (a file replaced)
// or one that no longer fits (a file written in place). The mark is set
// after the write: a writer that comes in between gets a mark its bytes do
// not fit, and counts as outside. File systems without user attributes keep
// no mark, and every text there counts as outside, as before.
#include <string>
#include <string_view>

#include "platform/project_dir.hpp"

namespace velna {

inline constexpr char kWrittenByVelnaAttribute[] = "user.velna.written";

// Marks the file at `name` in the open folder (never following a link) as
// holding `content`. Best effort: a file system without user attributes, or
// a file gone meanwhile, is left without a mark.
void mark_written_by_velna(int folder_fd, const std::string& name, std::string_view content);

// Whether the document holds `content` (its bytes as just read) and that is
// the text Velna last wrote there.
bool written_by_velna(const ProjectDir& dir, std::string_view rel, std::string_view content);

}  // namespace velna
