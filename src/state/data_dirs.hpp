#pragma once
// The system's own folders: the per-user folder ~/.velna and the project data
// folder <root>/.velna.nosync. Writers ensure their folder first; readers
// only test whether their file exists and never create a folder.
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kUserDataDirName = ".velna";
inline constexpr std::string_view kProjectDataDirName = ".velna.nosync";
// The project data folder's name in older versions.
inline constexpr std::string_view kLegacyProjectDataDirName = ".velna";

// ~/.velna, without creating it; none without a home folder.
std::optional<std::filesystem::path> user_data_dir();
// <root>/.velna.nosync, without creating it.
std::filesystem::path project_data_dir(const std::filesystem::path& root);

// Creates ~/.velna when nothing is there and answers its path.
Result<std::filesystem::path> ensure_user_data_dir();

// Creates <root>/.velna.nosync when nothing is there, first moving a legacy
// <root>/.velna folder into its place, and answers its path.
Result<std::filesystem::path> ensure_project_data_dir(const std::filesystem::path& root);

// Marks a path hidden. On Linux a leading dot already hides it: nothing to do.
void set_hidden_attribute(const std::filesystem::path& path);

// ~/.velna/config.json, without creating anything; none without a home folder.
std::optional<std::filesystem::path> config_path();

}  // namespace velna
