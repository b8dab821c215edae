#pragma once
// The connector extension "velna.mcpb" among the application resources:
// handing it to the assistant's desktop application, which then offers to
// install the connector, or showing it in the file manager for a manual
// install. Nothing is written or remembered; each call searches anew.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

inline constexpr char kExtensionFileName[] = "velna.mcpb";
// The exact error the interface tests for.
inline constexpr char kAssistantNotInstalled[] = "claude_not_installed";

// The programs tried after the default application of the extension's file
// type, in order: each name on PATH, then each fixed install place (those
// under `home` only when a home folder is known).
struct AssistantAppSearch {
  std::vector<std::string> names_on_path;
  std::vector<std::filesystem::path> install_places;
};
AssistantAppSearch assistant_app_search(const std::optional<std::filesystem::path>& home);

// Whether the extension file is among the resources: the interface offers to
// install the connector only then.
bool extension_file_present(const std::filesystem::path& resource_dir);

// Starts the assistant's desktop application with the extension file as its
// one argument. Errors, in order of the checks:
//   "Failed to resolve extension path: {}"   (no resource folder)
//   "Extension file not found at: {}. Make sure velna.mcpb was built before the desktop app."
//   "claude_not_installed"                   (no candidate found)
//   "Failed to launch Claude Desktop: {}"    (the start failed; the OS text)
// Candidates: the default application for the extension's file type, then
// assistant_app_search(); only regular executable files count.
Status install_extension(const std::filesystem::path& resource_dir);

// Shows the extension file selected in the file manager. Errors: the two path
// errors above, and "Failed to reveal extension: {}".
Status reveal_extension(const std::filesystem::path& resource_dir);

}  // namespace velna
