#pragma once
// The current user's home folder.
#include <filesystem>
#include <optional>

namespace velna {

// $HOME when it holds an absolute path, else the home folder of the user's
// password-database entry; none when neither is known.
std::optional<std::filesystem::path> home_dir();

}  // namespace velna
