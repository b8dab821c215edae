#pragma once
// The checkpoint store of the open project: .velna.nosync/checkpoints/ with
// index.json (summaries newest first and the baseline id) and one
// <id>.json per checkpoint. Only this process writes these files. Nothing is
// kept in memory; each operation works on the root set at that moment.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/checkpoint_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kNoRootPathConfigured = "No root path configured";

// The checkpoints folder of the open project (created by nothing here); none
// without a project.
std::optional<std::filesystem::path> checkpoints_dir(AppState& state);
// Creates the project data folder and its checkpoints folder when missing.
Result<std::filesystem::path> ensure_checkpoints_dir(AppState& state);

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

// The path of a checkpoint's file in the folder.
std::filesystem::path checkpoint_file_path(const std::filesystem::path& dir, const std::string& id);

}  // namespace velna
