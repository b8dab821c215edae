#pragma once
// What Velna's own version history says about a note and a text beside it:
// whether they descend from one version of the note, and which kept text is
// their last common one. Reads the history without its lock (a read of
// whole files, each checked by hash), as the history panel does.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

// How many of a note's newest kept texts are looked at.
inline constexpr size_t kConflictHistoryDepth = 30;

// The note's kept texts, newest first, line ends as kept; at most `limit`.
// A history that cannot be read, or a text whose blob fails its check, is
// left out.
std::vector<std::string> recent_kept_texts(const std::filesystem::path& root, const std::string& note_path,
                                           size_t limit = kConflictHistoryDepth);

// True when one kept text of the note is the copy's text, or shares at least
// half of its non-blank lines with both the note's text and the copy's.
bool descend_from_one_version(const std::vector<std::string>& kept, std::string_view note_text,
                              std::string_view copy_text);

// The kept text both descend from, or none: the one that needs the fewest
// changed lines to reach both texts (counted by a line diff), the oldest of
// equals, among those sharing at least half of their lines with each.
std::optional<std::string> last_common_text(const std::vector<std::string>& kept, std::string_view ours,
                                            std::string_view theirs);

// Lines added plus lines removed to turn `from` into `to`.
size_t changed_line_count(std::string_view from, std::string_view to);

}  // namespace velna
