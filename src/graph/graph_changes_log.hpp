#pragma once
// The link index's log of changes: ".velna.nosync/graph_index.log", beside
// graph_index.json.
//
// graph_index.json is a cache that follows the notes, and writing it whole
// after every save would cost the whole index per pause in typing. So
// between whole writes (at idle, when a project closes, when the log has
// grown past a share of the index) each save appends one line naming the
// entries that changed since what is stored: their new entries and the keys
// removed. A read of the stored index applies the lines on top of it, in order.
//
// A line is `<record>\t<sha-256 of the record>\n`, the record compact JSON:
// {"base": <updated_at of the graph_index.json it follows>,
//  "at": <updated_at of the graph once this change is in>,
//  "files": {<key>: <entry>, ...}, "removed": [<key>, ...]}.
// A line for another base (one written whole since, by this process or
// another) is skipped. The log is read as outside input: at most
// kGraphLogReadLimit bytes, every record checked by its sum, by the codec
// and key by key (graph_record_key_ok); the first line that fails ends the
// read, with a warning, and what came before it stands. The index's stamp is
// then that of the last line applied, so a power cut that tears or loses
// the newest lines costs only a re-read of the files written since: the
// freshness check at open finds them newer than the stamp.
//
// Per root, the module remembers what is stored (a fingerprint of each entry
// of base plus log), so a save finds what changed by comparing, without any
// hook having to say so. Safe from any thread; takes no graph lock itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/project_dir.hpp"
#include "records/graph_records.hpp"

namespace velna {

inline constexpr std::string_view kGraphLogRel = ".velna.nosync/graph_index.log";
// A log longer than this is not read at all (the freshness check then
// re-reads what it missed).
inline constexpr size_t kGraphLogReadLimit = size_t{64} << 20;
// A save whose log would pass this (or pass the stored index's own size,
// for a small project) writes the index whole instead.
inline constexpr size_t kGraphLogWholeAt = size_t{8} << 20;

// A file key read back from disk, as the link index spells one: relative,
// "/" between non-empty segments none of which is "." or "..", no
// backslash, no NUL or other control byte, valid UTF-8, at most 4,096 bytes
// and 255 per segment, not one of Velna's own files.
bool graph_record_key_ok(std::string_view key);

// Applies the log of `root` to `graph`, just read from a graph_index.json
// of `base_bytes` bytes whose stamp is graph.updated_at, and remembers what
// is stored. True when a line changed the files: the caller then brings the
// derived collections up to date. Call with the index owned by the caller.
// `read_after` is graph_whole_writes(root) taken before the index was read:
// when a whole write came since, what the read found is not remembered.
bool apply_graph_changes_log(const ProjectDir& dir, const std::filesystem::path& root, GraphIndex& graph,
                             size_t base_bytes, std::uint64_t read_after);

// How many whole writes of `root`'s index this process has begun.
std::uint64_t graph_whole_writes(const std::filesystem::path& root);

// Nothing is known to be stored for `root` (no index, or a bad one read):
// the next save writes whole.
void forget_stored_graph(const std::filesystem::path& root);

// The line to append for what `graph` changed since what is stored; none
// when the save must be whole (nothing known stored, the log would grow past
// its bound). An empty `files` and `removed` means nothing changed. Expects
// the graph lock held by the caller (or the index owned); writes nothing.
struct GraphLogLine {
  std::string text;                                            // the whole line, "\n" included
  std::vector<std::pair<std::string, std::uint64_t>> changed;  // key, fingerprint
  std::vector<std::string> removed;
  bool empty() const { return changed.empty() && removed.empty(); }
};
std::optional<GraphLogLine> graph_changes_line(const std::filesystem::path& root, const GraphIndex& graph);

// Appends the line and flushes the log (and, when this made the log, its
// folder). On success what is stored includes the line; on failure nothing
// more is known stored, so the next save writes whole. Expects the caller to
// serialize it with the index's writes.
Status append_graph_changes(const ProjectDir& dir, const std::filesystem::path& root, const GraphLogLine& line);

// Before a whole write: removes the log, durably, so that no line of it
// lands on the new index. Expects the caller to serialize it with the
// index's writes.
Status remove_graph_changes_log(const ProjectDir& dir, const std::filesystem::path& root);

// After a whole write of `graph` (`bytes` long) reached the file: it is what
// is stored now, with an empty log.
void graph_stored_whole(const std::filesystem::path& root, const GraphIndex& graph, size_t bytes);

// The size of the graph_index.json known stored for `root`, when one is.
std::optional<size_t> stored_graph_bytes(const std::filesystem::path& root);

// Whether the root's log holds lines a whole write would fold in (false
// when nothing is known stored).
bool graph_log_has_lines(const std::filesystem::path& root);

}  // namespace velna
