#pragma once
// The semantic jobs and the two commands that start them. Every job runs on
// a detached thread of its own (counted by the process's Background, so a
// headless front end can wait for it) and settles the status record when it
// ends. A thread that cannot be started, or an exception escaping a job,
// settles that job as failed with a message; the process goes on.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "semantic/semantic_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kModelNotAvailableRebuild = "Model not available. Call ensure_model_available first.";
inline constexpr std::string_view kModelNotAvailable = "Model not available";

// Checks the root and the model, then opens the index as below. Errors: "No
// root path set", "No home directory found", "Model not available. Call
// ensure_model_available first.".
Status rebuild_semantic_index(AppState& state, const SemanticEmitter& emit);

// Loads index.json into the state, then starts one job: the fast load when
// both stores match the index and no file changed; a full rebuild when the
// stored index has no files; otherwise the update of a stored index, which
// loads what the stores hold and re-indexes only the changed files and
// those whose chunks the stores lack (its result equals a full rebuild's).
// Takes each semantic lock alone, briefly.
void open_semantic_index(AppState& state, const std::filesystem::path& root, const std::filesystem::path& model_dir,
                         const SemanticEmitter& emit);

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
// Marked as a full rebuild (paths changed meanwhile go to its hot queue).
// Without a list of changed paths the job runs the change scan itself.
void spawn_semantic_update_on_open(AppState& state, const std::filesystem::path& root,
                                   const std::filesystem::path& model_dir,
                                   std::optional<std::vector<std::string>> changed, SemanticEmitter emit);
void spawn_semantic_fast_load(AppState& state, const std::filesystem::path& root,
                              const std::filesystem::path& model_dir, SemanticEmitter emit);

// Forgets the semantic state of the open project: the generation moves (so
// running jobs discard their results), the index, maps, status, hot queue
// and rename journal are emptied, each under its own lock.
void reset_semantic_state(AppState& state);

}  // namespace velna
