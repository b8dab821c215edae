#pragma once
// The system's own folders: the per-user folder ~/.velna and the project data
// folder <root>/.velna.nosync. Writers ensure their folder first; readers
// only test whether their file exists and never create a folder.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/project_dir.hpp"
#include "state/atomic_store.hpp"
#include "support/result.hpp"

namespace velna {

struct AppState;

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
// "Root path does not exist: {}", "Failed to create .velna.nosync directory: {}".
Result<std::filesystem::path> ensure_project_data_dir(const std::filesystem::path& root);
// The same beneath an open project folder. The data folder must be a folder
// of its own: a link in its place is refused ("Failed to create .velna.nosync
// directory: Link refused at .velna.nosync: ..."), and only a real legacy
// folder is moved.
Status ensure_project_data_dir(const ProjectDir& dir);

// A place in the data folder as a path below the root: ".velna.nosync/" + rel.
std::string data_path(std::string_view rel);

// The open project's root folder, opened; none without a project or when
// the root cannot be opened. Takes the root lock only to copy the root.
std::optional<ProjectDir> open_current_project(AppState& state);

// Opens the project root for a store: "Root path does not exist: {}".
Result<ProjectDir> open_project_for_store(const std::filesystem::path& root);

// The cross-process lock of the data folder's file ".velna.nosync/" + rel,
// which a store holds from a load to its save (acquire_file_lock, patient).
// With `make_folders` the data folder and the file's own folder are made
// first (the lock lives beside the file); without, a project where that
// folder is missing gets a guard that holds nothing: there is no stored file
// to guard, and a change that writes one makes the folder itself.
Result<FileLockGuard> lock_data_file(const std::filesystem::path& root, std::string_view rel, bool make_folders);

// Marks a path hidden. On Linux a leading dot already hides it: nothing to do.
void set_hidden_attribute(const std::filesystem::path& path);

// ~/.velna/config.json, without creating anything; none without a home folder.
std::optional<std::filesystem::path> config_path();

}  // namespace velna
