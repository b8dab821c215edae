#pragma once
// The work of a full rebuild: discover every indexable document, keep the
// entries whose content hash is unchanged, chunk and embed the others one
// chunk at a time, publish each file's entry and chunks for search after
// every file, and save the binary stores and then index.json every 30 s
// and at the end (so that an indexing cut short goes on from there). Paths
// that update_semantic_index queues meanwhile are folded into the work list
// after every file. The same run over a list of paths brings a stored index
// up to date. Runs on the full-rebuild job's thread, with two threads of
// its own that embed the next files (joined before it returns); holds no
// lock while it reads, chunks, embeds or writes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "semantic/index_work.hpp"
#include "semantic/semantic_state.hpp"

namespace velna {

inline constexpr std::string_view kProjectChangedDuringRebuild = "Project changed during rebuild";
// The run was told to stop because the process is shutting down.
inline constexpr std::string_view kSemanticJobStopped = "Indexing stopped: the application is closing";

// Markdown and text files of the walk, then PDF and DOCX files with cached text.
std::vector<IndexWorkItem> discover_indexable_files(const std::filesystem::path& root);

// The work item of one index key: none (with a warning when the file is
// there) when the key leaves the project, names nothing, or has no
// indexable text.
std::optional<IndexWorkItem> read_work_item(const std::filesystem::path& root, const std::string& key);

// Appends queued paths that are new to the run; returns the paths it
// dropped (already handled, gone, outside the project, or without text).
std::vector<std::string> drain_hot_queue(const std::filesystem::path& root, AppState& state,
                                         std::uint64_t start_generation, std::vector<IndexWorkItem>& work,
                                         const std::unordered_set<std::string>& processed);

struct FullRebuildJob {
  std::filesystem::path root;
  std::filesystem::path model_dir;
  SemanticIndex existing;          // entries that may be reused
  std::uint64_t start_generation;  // semantic_generation when the job started
  size_t rename_cursor = 0;        // renames noted before the job started
  SemanticEmitter emit;
  // None: every indexable file of the project is found and the index is made
  // anew from them. A list: only these paths are looked at, and every other
  // entry of `existing` is kept as it is; a listed path that is gone or has
  // no indexable text leaves the index. Opening a project whose stored index
  // is behind runs this form over the paths that differ.
  std::optional<std::vector<std::string>> only = std::nullopt;
  // How often the stores and index.json are written while the run goes on.
  std::chrono::milliseconds store_save_interval = std::chrono::seconds(30);
};

// Success, or the embedder's load error, "Project changed during rebuild"
// (checked between files and between chunks, and under the state's locks
// right before each publish), "Indexing stopped: the application is
// closing", or the final save's error (a store's, or index.json's).
Status run_full_semantic_rebuild(AppState& state, FullRebuildJob job);

}  // namespace velna
