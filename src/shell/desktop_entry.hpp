#pragma once
// Registration of the "velna" URL scheme with the desktop: a .desktop file in
// the user's applications folder that handles x-scheme-handler/velna, made
// the default handler with xdg-mime. Opening a "velna://" URL then starts
// this program with the URL as its one argument.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velna {

// Quotes one argument for the Exec key of a desktop entry.
std::string desktop_exec_quote(std::string_view arg);

// The text of the desktop entry for the program at `exe` (a bare name is
// looked up on PATH), with the themed icon `icon_name` when one is given.
std::string desktop_entry_text(std::string_view product_name, const std::filesystem::path& exe,
                               const std::vector<std::string>& schemes, std::string_view icon_name = {});

// "<app id>.desktop"
std::string desktop_entry_name(std::string_view app_identifier);

// Writes the entry (its icon named after the app id) into `applications_dir`
// (created when missing) and asks xdg-mime to make it the handler of every scheme. The first failure is the
// error text.
Status register_deep_link_schemes(const std::filesystem::path& applications_dir, std::string_view app_identifier,
                                  std::string_view product_name, const std::filesystem::path& exe,
                                  const std::vector<std::string>& schemes);

// $XDG_DATA_HOME/applications (or ~/.local/share/applications).
std::filesystem::path user_applications_dir();

// The running program's own path (/proc/self/exe).
std::filesystem::path current_executable();

}  // namespace velna
