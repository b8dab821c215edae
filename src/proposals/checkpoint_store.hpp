#pragma once
// The checkpoint store of the open project: .velna.nosync/checkpoints/ with
// index.json (summaries newest first and the baseline id) and one
// <id>.json per checkpoint. Nothing is kept in memory; each operation works
// on the root set at that moment, through the project folder handle with no
// link allowed on the way (a link where the folder should be is refused). A
// change of the index holds its cross-process lock from load to save.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/checkpoint_records.hpp"
#include "platform/project_dir.hpp"
#include "state/app_state.hpp"
#include "state/atomic_store.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kNoRootPathConfigured = "No root path configured";

// The checkpoints folder below the root.
inline constexpr std::string_view kCheckpointsRel = ".velna.nosync/checkpoints";
// Creates the project data folder and its checkpoints folder when missing,
// and answers the project's folder. "No root path configured", "Failed to
// create checkpoints directory: {}", and the data folder's errors.
Result<ProjectDir> ensure_checkpoints_dir(AppState& state);
// The index's lock, held by a change from its load to its save (the
// checkpoints folder made first); the errors above and those of
// acquire_file_lock.
Result<FileLockGuard> lock_checkpoint_index(AppState& state);

// The stored index; a missing folder or file gives the empty index. A damaged
// file is reported ("Failed to parse checkpoint index: {}"), never repaired.
Result<CheckpointIndex> load_checkpoint_index(AppState& state);
// Replaces index.json atomically (temp file, then rename).
Status save_checkpoint_index(AppState& state, const CheckpointIndex& index);
Result<std::optional<std::string>> get_baseline_checkpoint_id(AppState& state);

// An id from outside is used only when it is not empty and made of ASCII
// letters and digits; any other id names no checkpoint.
bool is_usable_checkpoint_id(std::string_view id);

// One checkpoint file; none for an unusable id or a missing file.
// "No root path configured", "Failed to read checkpoint: {}", "Failed to
// parse checkpoint: {}".
Result<std::optional<CheckpointData>> get_checkpoint_by_id(AppState& state, const std::string& id);

// The baseline's file; none without a baseline or when its file is missing.
Result<std::optional<CheckpointData>> load_baseline_checkpoint(AppState& state);

// A checkpoint's file below the root: ".velna.nosync/checkpoints/<id>.json".
std::string checkpoint_file_rel(const std::string& id);

}  // namespace velna
