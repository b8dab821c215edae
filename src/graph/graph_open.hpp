#pragma once
// The link graph's side of opening a project, of renaming the project
// folder, and of the commands that change documents without the file
// commands' hooks (an accepted proposal and its rollback, restores, imports,
// the onboarding documents).
#include <filesystem>
#include <string>
#include <vector>

#include "graph/graph_saver.hpp"
#include "records/proposal_records.hpp"
#include "state/app_state.hpp"

namespace velna {

// Puts an empty graph in place of the previous project's (whose unsaved
// index is handed to the saver), moves the project generation, and reads
// the stored index of `root` on a background thread. Until it is in place,
// graph queries wait for it and the file commands' changes are queued. A
// read is held back until the saver has written what it took of the same
// project, so that reopening a project reads its newest index; another
// project's save never holds it back. Returns at once; reads here
// when no thread can be started.
void open_project_graph(AppState& state, const std::string& root);

// Expects the jobs' mutex held, as `lock`. When the read of the stored index
// waits for the graph's first use (a one-shot process), starts it; reads it
// on this thread, the lock released meanwhile, when no thread can be
// started. True when it did either (what the lock guards may have changed).
bool start_graph_load_if_waiting(const GraphHandles& h, std::unique_lock<std::mutex>& lock);

// Stops a read of the stored index that is still running and lets queries
// answer from the empty graph (a rebuild that replaces the index anyway).
void cancel_graph_load(AppState& state);

// The open project's folder is about to be renamed: the changes still queued
// are applied now, while their files are under the path they were made for
// (after the move the saver would find them gone).
void apply_graph_changes_before_move(AppState& state);

// The open project's folder was renamed: saves, queued changes and a read
// still running follow it to the new path.
void graph_project_moved(AppState& state, const std::string& old_root, const std::string& new_root);

// After a command changed documents on disk by other roads than the file
// commands, brings their entries up to date in one batch (files and folders,
// project-relative; see refresh_graph_paths) and lets the saver write the
// index. Never waits for the graph lock.
void refresh_graph_after_changes(AppState& state, const std::filesystem::path& root,
                                 std::vector<std::string> paths);

// The same for every path a proposal names (each change's file and move
// destination), after it was applied or rolled back.
void refresh_graph_after_proposal(AppState& state, const std::filesystem::path& root, const Proposal& proposal);

}  // namespace velna
