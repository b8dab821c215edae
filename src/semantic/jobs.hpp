#pragma once
// The semantic jobs and the two commands that start them. Every job runs on
// a detached thread of its own (counted by the process's Background, so a
// headless front end can wait for it) and settles the status record when it
// ends. A thread that cannot be started, or an exception escaping a job,
// settles that job as failed with a message; the process goes on.
#include <filesystem>
#include <string>
#include <vector>

#include "semantic/semantic_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kModelNotAvailableRebuild = "Model not available. Call ensure_model_available first.";
inline constexpr std::string_view kModelNotAvailable = "Model not available";

// Loads index.json into the state, then starts the fast load (stores
// consistent, nothing changed) or a full rebuild. Errors: "No root path
// set", "No home directory found", "Model not available. Call
// ensure_model_available first.".
Status rebuild_semantic_index(AppState& state, const SemanticEmitter& emit);

// Queues the paths into a running full rebuild, or starts an incremental
// update. Errors (only when no full rebuild runs): "No root path set", "No
// home directory found", "Model not available".
Status update_semantic_index(AppState& state, const std::vector<std::string>& changed, const SemanticEmitter& emit);

// The paths that changed since the index in memory was made. Error: "No root path set".
Result<std::vector<std::string>> scan_semantic_changes(AppState& state);

void spawn_semantic_full_rebuild(AppState& state, const std::filesystem::path& root,
                                 const std::filesystem::path& model_dir, SemanticEmitter emit);
void spawn_semantic_incremental_update(AppState& state, const std::filesystem::path& root,
                                       const std::filesystem::path& model_dir, std::vector<std::string> paths,
                                       SemanticEmitter emit);
void spawn_semantic_fast_load(AppState& state, const std::filesystem::path& root,
                              const std::filesystem::path& model_dir, SemanticEmitter emit);

// Forgets the semantic state of the open project: the generation moves (so
// running jobs discard their results), the index, maps, status, hot queue
// and rename journal are emptied, each under its own lock.
void reset_semantic_state(AppState& state);

}  // namespace velna
