#pragma once
// The restore log, .velna.nosync/restore_events.json: which files were
// restored from which checkpoint and when, newest first. The log only grows;
// logging an event holds its cross-process lock from load to save.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/checkpoint_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// Empty without a project or without the file. "Failed to read restore
// events: {}", "Failed to parse restore events: {}" (the file is left as it is).
Result<std::vector<RestoreEvent>> get_restore_events(AppState& state);

// Writes the whole log atomically. "No root path configured", "Failed to
// write restore events: {}", and the data folder's errors.
Status save_restore_events(AppState& state, const std::vector<RestoreEvent>& events);

// Adds an event for the checkpoint at the front of the log and answers it.
// "Checkpoint not found" and the errors above; nothing is written on an error.
Result<RestoreEvent> log_restore_event(AppState& state, const std::string& checkpoint_id,
                                       const std::vector<std::string>& files_restored);

}  // namespace velna
