#pragma once
// The desktop services the project-file commands hand things to: the
// freedesktop Trash, the default application of a file or URL, and the file
// manager. Nothing here goes through a shell; nothing waits for the started
// application. Errors are the texts GIO reports, or "GIO is not available: {}"
// when its library cannot be opened (the Trash needs no GIO: trash.hpp).
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace velna {

// Moves the file or folder (the path itself, not what a link points at) to
// the user's Trash (move_to_trash_at of trash.hpp, with the folder opened by
// this path: for items outside a project; a project's items go through the
// project folder handle). Nothing is deleted when the Trash refuses it.
Status move_to_trash(const std::filesystem::path& path);

// The "file://" URI of an absolute path.
Result<std::string> file_uri(const std::filesystem::path& path);

// Opens the URI with the application the desktop registered for it.
Status launch_default_for_uri(const std::string& uri);

// Shows the item selected in the file manager (the FileManager1 D-Bus
// service); without that service, opens the folder that holds the item.
Status show_in_file_manager(const std::filesystem::path& path);

}  // namespace velna
