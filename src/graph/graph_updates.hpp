#pragma once
// Keeping the shared link graph in step with the user's own file changes, one
// file at a time. The caller holds the graph lock for the whole call; none of
// these reports an error. Saving is separate (save_graph_index).
#include <filesystem>
#include <string>

#include "records/graph_records.hpp"
#include "support/result.hpp"

namespace velna {

// Re-reads one file into the graph after it was written. A file that no
// longer exists is removed as remove_graph_file does; a document kind whose
// text is not parsed (pdf, image, docx) gets its placeholder entry.
void update_graph_file(GraphIndex& graph, const std::filesystem::path& root, const std::string& key);

// Removes the entry under exactly this key (no prefix handling), stamps the
// index and brings the derived collections up to date.
void remove_graph_file(GraphIndex& graph, const std::filesystem::path& root, const std::string& key);

// Moves the entry and the backlinks of the old key to the new key and renames
// the key wherever it stands as a source or in a tag list; stamps the index.
// Link targets are left as they are (the caller recomputes).
void rename_graph_file(GraphIndex& graph, const std::string& old_key, const std::string& new_key);

// Brings backlinks, broken links and the tag index up to date with `files`.
void recompute_graph_links(GraphIndex& graph, const std::filesystem::path& root);

// Writes graph_index.json of the project data folder (pretty JSON, quick
// lock-aware write: a locked or failing write only warns).
Status save_graph_index(const std::filesystem::path& root, const GraphIndex& graph);

}  // namespace velna
