#pragma once
// How a project-relative path from the interface becomes a location on disk,
// and when it is refused. Cheap text checks come first and touch nothing; the
// decisive check resolves the location (links followed) and requires it to
// lie inside the resolved project root. The system's own files (".velna*")
// are refused under every spelling.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "state/app_state.hpp"
#include "state/documents.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kNoRootPathSet = "No root path set";
inline constexpr std::string_view kAbsolutePathsNotAllowed = "Absolute paths not allowed";
inline constexpr std::string_view kPathEscapesRoot = "Path escapes project root";
inline constexpr std::string_view kInvalidPathCharacters = "Invalid path characters";
inline constexpr std::string_view kPathEscapeDetected = "Path escape attempt detected";
inline constexpr std::string_view kSymlinksNotAllowed = "Symlinks are not allowed";

// The open project's root, copied under its lock: "No root path set".
Result<std::filesystem::path> project_root(AppState& state);
// The open project's folder, opened: "No root path set", "Invalid root: {}".
Result<ProjectDir> open_project(AppState& state);

// The text checks of readers, writers and listings: no leading separator, no
// climb above the root, no ".." anywhere in the text, no NUL character.
Status check_relative_path(std::string_view rel);
// The text checks of commands that create, move or delete: as above, but
// ".." only as a whole component, so that a file named "notes..md" can still
// be renamed or deleted.
Status check_structural_path(std::string_view rel);

// Spellings that the join below would quietly drop, refused where the text
// keys the item's records: a "." component ("Invalid path: \".\" is not a
// name"), and a trailing "/" on something that is not a folder
// ("Invalid path: '{}' names a file, not a folder" with the text).
inline constexpr std::string_view kDotPartRefused = "Invalid path: \".\" is not a name";
Status check_item_spelling(std::string_view rel, bool names_folder);
// Only the end of the text: a trailing "/" or "." component on a file path.
Status check_file_ending(std::string_view rel);

// The root joined with the relative path, without "." or empty components
// (an empty relative path gives the root). ".." is kept for the file system.
std::filesystem::path join_project_path(const std::filesystem::path& root, std::string_view rel);

// The parent of a joined path, none for the file-system root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

// The canonical form (links followed, must exist); the error is the
// operating system's text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The components of `path` after those of `root`; none when root is no prefix.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);


// The path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A folder entry's name as UTF-8 text: the raw name itself when it is valid
// UTF-8, else its lossy decoding in `buffer`. No allocation for a valid name.
std::string_view name_as_text(std::string_view raw, std::string& buffer);

// Where a project-relative path (which may not exist yet) lies once links
// are followed: its nearest existing ancestor resolved, the missing rest
// appended by name. "Path escape attempt detected" outside the resolved
// root, "Access to Velna's own files is not allowed" for the system's files.
// The text checks must have passed first.
Result<std::filesystem::path> resolve_project_location(const std::filesystem::path& root, std::string_view rel);

// A project file opened for reading after every check passed, beneath the
// root by descriptors (links followed only while they stay inside; a hard
// link is a name of the project like any other: see the note in the .cpp).
// `canonical` is where it was found, for messages.
struct OpenedProjectFile {
  UniqueFd fd;
  std::filesystem::path canonical;
};

Result<OpenedProjectFile> open_project_file(AppState& state, std::string_view rel);

}  // namespace velna
