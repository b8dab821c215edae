#pragma once
// Putting one file back from a checkpoint, directly (no proposal).
#include <string>

#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

// The path passes the project path checks (refused: "..", a leading
// separator, the app's own files, a location outside the root through a
// link, the root itself). A file the checkpoint holds is written back whole
// (missing folders made: "Failed to create directory: {}"; "Failed to write
// file: {}"); a file it lacks goes to the Trash ("Failed to delete file: {}",
// "File doesn't exist and wasn't in checkpoint"). "Checkpoint not found".
Status restore_file_from_checkpoint(AppState& state, const std::string& checkpoint_id, const std::string& file_path);

}  // namespace velna
