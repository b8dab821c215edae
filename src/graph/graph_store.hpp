#pragma once
// The stored link graph: graph_index.json in the project data folder,
// compact JSON, written whole through the quick lock-aware write (a lock held
// by someone else, or a failed write, only warns); between whole writes,
// saves append to its log (graph_changes_log.hpp), which a read applies.
//
// The text is never held whole: its pieces are measured, then written on
// several threads straight into the temp file at their offsets, and the file
// is flushed and renamed over graph_index.json.
//
// A save that did not reach the file is remembered per project root, and the
// next save for that root writes again even when nothing changed since, so a
// failed save is retried at the next change or rebuild instead of being
// forgotten. Saves are numbered when their index is taken; an older index
// never replaces a newer one on disk.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "graph/graph_changes_log.hpp"
#include "records/graph_records.hpp"
#include "records/graph_records_text.hpp"
#include "support/result.hpp"

namespace velna {

// The empty index a project starts with.
GraphIndex default_graph_index();

// The stored index of the project, or the empty one when it is missing or bad
// (a bad one is set aside with a warning), with its log and the record of
// external tags applied (external_tags_record.hpp). Never fails. The file is read
// through a mapping whose pages are given back as the read passes them.
GraphIndex load_graph_index(const std::string& root);
// The same; `cancelled` is asked now and then during a long read, and when it
// answers true the read stops and gives none.
std::optional<GraphIndex> load_graph_index(const std::string& root, const std::function<bool()>& cancelled);

// The place of a save in the order of saves; take it while holding the
// index that will be written (under the graph lock, or owning it).
std::uint64_t next_graph_save_number();
// The last number next_graph_save_number gave (0 before any).
std::uint64_t graph_save_numbers_taken();

// Writes the index. The error is that of ensuring the data folder ("Root path
// does not exist: {}", "Failed to create {} directory: {}"); a locked or
// failing write answers success after its warning and leaves the save
// pending. Nothing is written when a later-numbered save of the same root is
// already on disk. Takes no graph lock: the caller passes an index nobody
// changes meanwhile. Safe from any thread.
// `measured`, when given, holds the pieces of this very index already
// measured (for a caller that writes its other layout too); `filled`, when
// given, is called once every byte is in the temp file, before its flush.
Status write_graph_index(const std::filesystem::path& root, const GraphIndex& graph, std::uint64_t number,
                         const GraphTextPieces* measured = nullptr, const std::function<void()>& filled = {});

// Appends a line of changes (graph_changes_line) to the index's log, unless
// a later-numbered save of the same root is already on disk. A failed append
// only warns and leaves the save pending; what is stored is then unknown,
// so the next save writes whole. False, with nothing written, when the
// graph_index.json there is no longer the one the line follows (removed,
// or of another size: written by another process): write whole instead.
// Safe from any thread.
bool append_graph_index_changes(const std::filesystem::path& root, const GraphLogLine& line, std::uint64_t number);

// How many lines this process has appended to a log of the index.
std::uint64_t graph_index_appends();

// Both of the above at once, for an index the caller holds or owns.
Status save_graph_index(const std::filesystem::path& root, const GraphIndex& graph);
// Saves when the index changed, or when an earlier save for this root did not
// reach the file; otherwise writes nothing.
Status save_graph_index_after_change(const std::filesystem::path& root, const GraphIndex& graph, bool changed);

// How many times this process has written a graph_index.json.
std::uint64_t graph_index_writes();

// Whether the last save for this root did not reach the file.
bool graph_save_pending(const std::filesystem::path& root);
// Marks the root's save as pending (a save that could not even start).
void note_graph_save_pending(const std::filesystem::path& root);

}  // namespace velna
