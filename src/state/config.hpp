#pragma once
// The per-user configuration (config.json: the last project root) and opening
// a project.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

struct Config {
  std::optional<std::string> root_path;
};

constexpr auto json_desc(json::Type<Config>) {
  return json::record<Config>("Config", json::field("root_path", &Config::root_path));
}

// The file-system root holds the whole system: writing documents into it and
// walking it are never what the user meant.
inline constexpr std::string_view kFileSystemRootRefused = "The file-system root cannot be opened as a project";
// True when the path resolves (links followed) to the file-system root.
bool is_file_system_root(const std::string& path);

// Sets the in-memory root from config.json; no file (or no home) changes nothing.
Status load_config(AppState& state);
// Writes the in-memory root to config.json (patient lock-aware write), holding
// the root lock throughout.
Status save_config(AppState& state);
// Opens a project: root, vault flag, lock sweep, config, the one-time
// adoption of an earlier version's decisions, proposals (the link
// graph is the command body's next step). Returns the names of the stale
// locks it removed.
Result<std::vector<std::string>> set_project_root(AppState& state, const std::string& root);
// Deletes temp files that interrupted writes left in the root and the project
// data folder, when older than a minute.
void clean_orphaned_temp_files(const std::string& root);
// The same for the per-user folder at start: temp files of config.json,
// preferences.json and desktop_status.json older than a minute.
void clean_user_orphaned_temp_files();

}  // namespace velna
