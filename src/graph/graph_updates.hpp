#pragma once
// Keeping the shared link graph in step with file changes, one file at a
// time or one batch at a time. The caller holds the graph lock (or owns the
// index) for the whole call; none of these reports an error. Saving is
// separate (the saver of graph_saver.hpp).
#include <filesystem>
#include <string>
#include <vector>

#include "records/graph_records.hpp"
#include "support/result.hpp"

namespace velna {

// Re-reads one file into the graph after it was written; true when the index
// changed (and was stamped). A file that no longer exists is removed as
// remove_graph_file does. A Markdown file that is not UTF-8, or a text file
// that is binary or unreadable, keeps its old entry; an unchanged content
// hash changes nothing, `updated_at` included. Pdf, image and docx files get
// their placeholder entry (an existing one is kept, but the index is still
// stamped). When the file was indexed before, only its own links are resolved
// again; a new key makes its own links resolve again and those of the files
// with a link that may lead to it (all of the project's past a share of it).
bool update_graph_file(GraphIndex& graph, const std::filesystem::path& root, const std::string& key);

// Removes the entry under exactly this key (no prefix handling), stamps the
// index and brings the derived collections up to date (the links that led to
// the key are resolved again, not the whole project's).
void remove_graph_file(GraphIndex& graph, const std::filesystem::path& root, const std::string& key);

// Removes the entries of every file below a deleted folder ("key/..."), the
// folder's own key too, then stamps and recomputes once.
void remove_graph_folder(GraphIndex& graph, const std::filesystem::path& root, const std::string& folder);

// Moves the entry and the backlinks of the old key to the new key and renames
// the key wherever it stands as a source or in a tag list; stamps the index.
// Link targets are left as they are (the caller recomputes).
void rename_graph_file(GraphIndex& graph, const std::string& old_key, const std::string& new_key);

// rename_graph_file, then the links resolved again: those of the file
// itself, of the files whose links led to the old key and of those with a
// link that may lead to the new one (the rest cannot answer differently).
void rename_graph_file_and_relink(GraphIndex& graph, const std::filesystem::path& root, const std::string& old_key,
                                  const std::string& new_key);

// Moves the entries of a renamed folder's files (the folder's own key and
// every "old/..." key) to the new folder and stamps the index. The derived
// collections are left for the caller's recompute, which rebuilds them whole.
void rename_graph_folder(GraphIndex& graph, const std::string& old_folder, const std::string& new_folder);

// Brings the entries of many paths up to date at once, after other commands
// changed them on disk: a path that names a folder stands for every file
// below it; a file or folder that is gone loses its entries (and those
// below it); every other file is re-read as update_graph_file re-reads it.
// A file the graph holds no key for (a binary kind) that links led to and
// that is gone, or that no link leads to yet, makes every link resolve again,
// as a new or removed key does. The derived collections are brought up to
// date once, and the index is stamped once, only when something changed;
// true then.
bool refresh_graph_paths(GraphIndex& graph, const std::filesystem::path& root, const std::vector<std::string>& paths);

// Sets `updated_at` to the current UTC time ("...+00:00").
void stamp_graph_index(GraphIndex& graph);

}  // namespace velna
