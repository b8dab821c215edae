#pragma once
// The desktop status file ~/.velna/desktop_status.json tells the assistant's
// connector which project is open and that the application is alive. A
// heartbeat thread rewrites it every 30 seconds while the window lives; it is
// deleted when the window goes.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "records/connector_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

class CommandTable;

// ~/.velna/desktop_status.json, without creating anything; none without a
// home folder.
std::optional<std::filesystem::path> desktop_status_path();

// The record as it would be written now.
DesktopStatus current_desktop_status(AppState& state);

// Writes the file (creating ~/.velna when missing).
Status write_desktop_status(AppState& state);

// Deletes the file; success when there is no home folder or no file.
Status clear_desktop_status(AppState& state);

// The heartbeat thread's body: while `running` is true, writes the status,
// then waits 30 seconds in one-second steps, checking the flag before each.
// Ends within about a second of the flag being cleared, and at once when the
// process's background work is told to stop, without writing.
void desktop_status_heartbeat(std::shared_ptr<std::atomic<bool>> running, AppState& state);

// Sets heartbeat_running and starts the heartbeat as a background job (so
// that it is stopped and joined with the others). A thread that cannot be
// started is reported and the flag cleared again.
Status start_desktop_status_heartbeat(AppState& state);

// Window "main" is gone: clears heartbeat_running, lets a write already under
// way finish, then deletes the file, so no late write survives the deletion.
// A failed deletion is reported on standard error.
void stop_heartbeat_and_clear_desktop_status(AppState& state);

// The commands "write_desktop_status" and "clear_desktop_status".
void register_desktop_status_commands(CommandTable& table);

}  // namespace velna
