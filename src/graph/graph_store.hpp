#pragma once
// The stored link graph: graph_index.json in the project data folder,
// pretty JSON, written whole through the quick lock-aware write (a lock held
// by someone else, or a failed write, only warns).
//
// A save that did not reach the file is remembered per project root, and the
// next save_graph_index_after_change for that root writes again even when
// nothing changed since, so a failed save is retried at the next change or
// rebuild instead of being forgotten. Saves are numbered when their text is
// taken; an older text never replaces a newer one on disk.
#include <cstdint>
#include <filesystem>
#include <string>

#include "records/graph_records.hpp"
#include "support/result.hpp"

namespace velna {

// The empty index a project starts with.
GraphIndex default_graph_index();
// The stored index of the project, or the empty one when it is missing or bad
// (a bad one is set aside with a warning). Never fails.
GraphIndex load_graph_index(const std::string& root);

// Writes the index. The error is that of ensuring the data folder ("Root path
// does not exist: {}", "Failed to create {} directory: {}"); a locked or
// failing write answers success after its warning and leaves the save
// pending. The caller passes the index it holds under the graph lock or a
// copy it owns. Safe from any thread.
Status save_graph_index(const std::filesystem::path& root, const GraphIndex& graph);

// Saves when the index changed, or when an earlier save for this root did not
// reach the file; otherwise writes nothing.
Status save_graph_index_after_change(const std::filesystem::path& root, const GraphIndex& graph, bool changed);

// Whether the last save for this root did not reach the file.
bool graph_save_pending(const std::filesystem::path& root);
// Marks the root's save as pending (a save that could not even start).
void note_graph_save_pending(const std::filesystem::path& root);

// A serialised index and its place in the order of saves, taken while the
// caller holds the graph lock (or owns the index).
struct GraphSnapshot {
  std::string text;
  std::uint64_t sequence = 0;
};
GraphSnapshot snapshot_graph_index(const GraphIndex& graph);
// Writes a snapshot unless a later one of the same root is already written;
// errors and pending state as save_graph_index. Takes no graph lock.
Status write_graph_snapshot(const std::filesystem::path& root, const GraphSnapshot& snapshot);

}  // namespace velna
