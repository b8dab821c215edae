#pragma once
// The checkpoint store of the open project: .velna.nosync/checkpoints/ with
// index.json (summaries newest first and the baseline id) and one
// <id>.json per checkpoint. Only this process writes these files. Nothing is
// kept in memory; each operation works on the root set at that moment.
#include <filesystem>
#include <optional>
#include <string>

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
Status save_checkpoint_index(AppState& state, const CheckpointIndex& index);
Result<std::optional<std::string>> get_baseline_checkpoint_id(AppState& state);

}  // namespace velna
