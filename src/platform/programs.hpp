#pragma once
// Finding and starting other desktop programs: the default application the
// freedesktop MIME database registers for a kind of file, programs on PATH,
// and starting one detached (never through a shell; no zombie is left, since
// the started program is handed to init at once).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velna {

// Whether the path (links followed) names a regular file this user may run.
bool is_executable_file(const std::filesystem::path& path);

// The first regular executable file called `name` in the folders of PATH.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// The default application registered for files named like `file_name`,
// judged by its extension alone (a content type the MIME database is sure of,
// not a generic one). Its desktop-entry id, or none when there is no such
// application or its program is not a regular executable file.
std::optional<std::string> default_app_for_file_name(std::string_view file_name);

// Starts the application of that desktop-entry id with the one file, the way
// its entry asks for a file. The error is GIO's text ("GIO is not available:
// {}" when its library cannot be opened; default_app_for_file_name then
// answers none).
Status launch_app_with_file(const std::string& desktop_id, const std::filesystem::path& file);

// Starts `program` with `args`, detached: standard streams inherited, nothing
// waited for. The error is the operating system's text as GLib words it.
Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace velna
