// Commands of the workspace: opening and closing a project, preferences,
// storage checks, nested projects, the start-up lock list.
#include <filesystem>

#include "assistant/desktop_status.hpp"
#include "cloud_detect/cloud_detect.hpp"
#include "commands/command_table.hpp"
#include "commands/interrupted_changes.hpp"
#include "commands/invoke.hpp"
#include "commands/project_paths.hpp"
#include "commands/workspace_bodies.hpp"
#include "graph/graph_open.hpp"
#include "graph/graph_saver.hpp"
#include "proposals/proposals_file.hpp"
#include "records/preferences_records.hpp"
#include "semantic/jobs.hpp"
#include "state/config.hpp"
#include "state/nested_projects.hpp"
#include "state/preferences_store.hpp"
#include "support/log.hpp"

namespace velna {

namespace fs = std::filesystem;

Status reload_state(AppState& state) {
  if (auto st = load_config(state); !st) return st;
  return reload_proposals(state);
}

Status set_root_path(AppState& state, AppHandle& app, const std::string& path) {
  // The system would read the name only up to a NUL, while the whole text
  // would be stored and shown: another folder than the one named.
  if (path.find('\0') != std::string::npos) return fail(std::string(kInvalidPathCharacters));
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return fail("Path does not exist");
  if (!fs::is_directory(st)) return fail("Path is not a directory");
  const auto previous_root = root_path_copy(state);
  if (is_file_system_root(path)) return fail(std::string(kFileSystemRootRefused));
  auto cleaned = set_project_root(state, path);
  if (!cleaned) return cleaned.failure();
  // The stored link graph is read off this thread; graph queries wait for it.
  open_project_graph(state, path);
  // Another project opened without closing the first: the first one's
  // semantic state and running jobs must not carry over into this one.
  if (previous_root && previous_root != root_path_copy(state)) reset_semantic_state(state);
  if (!cleaned->empty()) {
    print_line("Cleaned stale project locks: " + quoted_list(*cleaned));
    if (app.emit) app.emit("stale-locks-cleaned", json::to_compact(*cleaned));
  }
  clean_orphaned_temp_files(path);
  // Changes a process left unfinished when it died are finished or undone
  // before anything else reads the project.
  (void)recover_project_at_open(state);
  (void)write_desktop_status(state);
  return {};
}

Status clear_root_path(AppState& state) {
  reset_semantic_state(state);
  save_graph_now(state);
  set_locked(state.root_path, std::optional<std::string>());
  return save_config(state);
}

bool validate_folder_path(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

Result<Preferences> get_preferences(AppState& state) {
  if (auto st = load_preferences(state); !st) return st.failure();
  return copy_locked(state.preferences);
}

Status save_preferences(AppState& state, PreferencesUpdate update) {
  // The update applies to what is stored: a process that never loaded the
  // file (a one-shot velna-cli, or a save before reload_state) would
  // otherwise write its defaults over every other stored preference. A file
  // that cannot be read is replaced, as before.
  (void)load_preferences(state);
  with_lock(state.preferences, [&](Preferences& p) { apply_preferences_update(p, std::move(update)); });
  return save_preferences_file(state);
}

std::vector<std::string> get_startup_stale_locks(AppState& state) {
  return with_lock(state.startup_stale_locks, [](std::vector<std::string>& v) { return std::exchange(v, {}); });
}

namespace {

void cmd_reload_state(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return reload_state(h.state); });
}
void cmd_get_root_path(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return ok(root_path_copy(h.state)); });
}
void cmd_set_root_path(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return set_root_path(h.state, h.app, path); }, arg::string("path"));
}
void cmd_clear_root_path(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return clear_root_path(h.state); });
}
void cmd_validate_folder_path(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [](const std::string& path) { return ok(validate_folder_path(path)); }, arg::string("path"));
}
void cmd_rename_project_folder(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& name) { return rename_project_folder(h.state, name); }, arg::string("newName"));
}
void cmd_get_preferences(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_preferences(h.state); });
}
void cmd_save_preferences(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](PreferencesUpdate u) { return save_preferences(h.state, std::move(u)); },
           arg::record<PreferencesUpdate>("preferences"));
}
void cmd_check_project_storage(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [](const std::string& path) { return ok(check_project_storage(path)); }, arg::string("path"));
}
void cmd_check_icloud_eviction(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [](const std::string& path) { return ok(check_icloud_eviction(path)); }, arg::string("path"));
}
void cmd_get_startup_stale_locks(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return ok(get_startup_stale_locks(h.state)); });
}
void cmd_scan_for_nested_projects(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [](const std::string& path) { return scan_for_nested_projects(path); }, arg::string("path"));
}

}  // namespace

void register_workspace_commands(CommandTable& t) {
  t.add("reload_state", cmd_reload_state);
  t.add("get_root_path", cmd_get_root_path);
  t.add("set_root_path", cmd_set_root_path);
  t.add("clear_root_path", cmd_clear_root_path);
  t.add("validate_folder_path", cmd_validate_folder_path);
  t.add("rename_project_folder", cmd_rename_project_folder);
  t.add("get_preferences", cmd_get_preferences);
  t.add("save_preferences", cmd_save_preferences);
  t.add("check_project_storage", cmd_check_project_storage);
  t.add("check_icloud_eviction", cmd_check_icloud_eviction);
  t.add("get_startup_stale_locks", cmd_get_startup_stale_locks);
  t.add("scan_for_nested_projects", cmd_scan_for_nested_projects);
}

}  // namespace velna
