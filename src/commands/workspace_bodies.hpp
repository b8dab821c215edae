/*
 * Declares the operations behind the workspace commands as plain functions, most of them working
 * on the shared AppState and reporting failure through Status or Result.
 */
#pragma once
// Bodies of the workspace commands.
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "records/preferences_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

Status reload_state(AppState& state);
Status set_root_path(AppState& state, AppHandle& app, const std::string& path);
Status clear_root_path(AppState& state);
bool validate_folder_path(const std::string& path);
Result<std::string> rename_project_folder(AppState& state, const std::string& new_name);
Result<Preferences> get_preferences(AppState& state);
Status save_preferences(AppState& state, PreferencesUpdate update);
// Hands the list over and empties it, so a second call returns nothing.
std::vector<std::string> get_startup_stale_locks(AppState& state);

}  // namespace velna
