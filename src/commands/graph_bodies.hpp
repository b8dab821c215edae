#pragma once
// Bodies of the link-graph commands: the queries (answered from the index in
// memory, no project needed), the rebuilds, the wiki-link edits, the tag
// edits and the link rewriting after a rename.
//
// Locks: the root is copied first and its lock released; the graph lock is
// taken alone and waited for (never only tried, unlike the file commands'
// hooks). Document edits go through the project path checks (canonical
// containment, the system's own ".velna*" files refused, Markdown and text
// documents only), are read and checked whole before anything is written,
// and are written atomically; the graph lock is taken after the writing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/invoke.hpp"
#include "records/graph_records.hpp"
#include "state/app_state.hpp"
#include "state/change_journal.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kGraphRebuildCompleteEvent = "graph-rebuild-complete";

// Queries. Never fail. They wait for the stored index of a project just
// opened, and answer from the index in place while a rebuild runs.
GraphIndex get_graph_index(AppState& state);
// The whole index as the reply text, written under the graph lock.
JsonText get_graph_index_text(AppState& state);
std::string get_graph_updated_at(AppState& state);
std::vector<BacklinkEntry> get_backlinks(AppState& state, const std::string& file_path);
FileGraphContext get_file_graph_context(AppState& state, const std::string& file_path);
// The whole graph to draw, in one reply: {"nodes":[{"path","tags","links",
// "backlinks"}], "edges":[[from, to]], "unresolved":[{"source", "target"}],
// "counts":{"nodes","edges","unresolved","orphans"}}. Nodes are every file
// the index holds, by path; an edge joins two node positions once however
// many links one note has to another (a note's links to itself are left
// out); "links" and "backlinks" count the edges out of and into a node. An
// unresolved link is a link to no file (anchors that match no heading are
// not links to another note), once per source and target; an orphan has no
// edge either way. Written under the graph lock.
JsonText get_graph_overview_text(AppState& state);

// Rebuilds: the answer of rebuild_graph_index is the new index; the background
// form emits "graph-rebuild-complete" (payload null) through the handle. With
// `only_when_stale` the background form brings the index up to date only
// with the files changed since it was stored, and does nothing (no event)
// when none did.
Result<JsonText> rebuild_graph_index_command(AppState& state);
// The same reply handed to `stream` piece by piece as it is made.
Status rebuild_graph_index_streamed_command(AppState& state, const std::function<bool(std::string_view)>& stream);
Status start_graph_rebuild_command(AppState& state, const AppHandle& app, bool only_when_stale = false);

// The file key a wiki-link target names, or none: as a link in the note at
// `source_path` (a file key) resolves, folders and all; without one, by name
// as from a note in the root (the nearest of several namesakes is then the
// one in the fewest folders).
Result<std::optional<std::string>> resolve_wiki_link_command(
    AppState& state, const std::string& target, const std::optional<std::string>& source_path = std::nullopt);

// The links panel's edits. Each is Velna's own write: the note's text is
// kept in its history first, as for a rename's link updates, and the new
// text is recorded as a version by Velna itself (source "system", trigger
// direct_edit, described kLinkUpdated, kLinkRemoved or kTagsUpdated), so the
// history never takes it for a change made outside Velna. A note changed by
// another writer between the read and the write is left as it is: "Failed to
// write {}: it was changed by another program meanwhile; nothing was
// written". Errors: "No root path set", "Path escapes project root: {}",
// "Only Markdown and text documents can be edited: {}", the path checks'
// own refusals, "Failed to read {}: {}", "Line {} is out of range (file has
// {} lines)", "Could not find [[{}]] on line {}", "Malformed wiki-link on
// line {}" (remove only), "Failed to write {}: {}".
inline constexpr std::string_view kLinkUpdated = "Link updated from the links panel";
inline constexpr std::string_view kLinkRemoved = "Link removed from the links panel";
inline constexpr std::string_view kTagsUpdated = "Tags updated";
inline constexpr std::string_view kKeptBeforeTagsUpdate = "Kept before Velna updated its tags";
Status update_wiki_link(AppState& state, const std::string& file_path, std::uint64_t line,
                        const std::string& old_target, const std::string& new_target);
Status remove_wiki_link(AppState& state, const std::string& file_path, std::uint64_t line,
                        const std::string& target);

// The document's new text. Errors as above, but "File not found: {}",
// "Failed to read file: {}" and "Failed to write file: {}".
Result<std::string> update_markdown_tags(AppState& state, const std::string& file_path,
                                         const std::vector<std::string>& tags);
// Tags kept in the index only ("external"); no document is read or written.
Status update_external_tags(AppState& state, const std::string& file_path, const std::vector<std::string>& tags);

// The rewrites a rename needs, from the index in memory (its derived
// collections are recomputed first). Writes nothing.
Result<std::vector<LinkReplacement>> scan_rename_link_updates_command(AppState& state, const std::string& old_path,
                                                                      const std::string& new_path);
// Rewrites the documents and answers the paths of those that changed. Every
// document is read and checked before any is written. Then each is read
// again, its links looked for in the text it holds now (on the line the scan
// found, else the nearest line holding the link's text), and written only
// while it still holds that text. Notes whose links could not all be
// updated (a link no longer there, a note changed while it was rewritten,
// one that cannot be read again) are named in the error kLinksNotUpdated +
// " a.md (why), b.md (why)", followed by " (updated: c.md, d.md)" when
// others were written. A failed write
// answers "Failed to write {}: {}" followed by " (already rewritten: a.md,
// b.md)" when earlier documents were written, and those keep their graph
// refresh. Each document's text is kept in its history before it is
// rewritten (by the user, kKeptBeforeLinkUpdate, unless it is its newest
// version already; a text that cannot be kept stops the rewrite there with
// "Failed to write {}: its text could not be kept in its history first
// ({})"), and the rewritten text is recorded as a version and an activity
// event by Velna itself (source "system", trigger direct_edit,
// kLinksUpdatedAfterRename). Each note's folder is flushed before it counts
// as written.
inline constexpr std::string_view kKeptBeforeLinkUpdate = "Kept before Velna updated its links";
inline constexpr std::string_view kLinksUpdatedAfterRename = "Links updated after a rename";
inline constexpr std::string_view kLinksNotUpdated = "Links could not be updated in";
Result<std::vector<std::string>> apply_rename_link_updates(AppState& state,
                                                           const std::vector<LinkReplacement>& replacements);
// The rewrite keeps an intent record (change_journal.hpp) from before its
// first write to its end. A process killed meanwhile leaves it, and the next
// opening finishes it here: each note it lists is rewritten as above (a note
// already rewritten is left as it is, and gets its version of Velna's when
// the kill came between its write and that version). Removes the record;
// answers the warning that says what was done, if anything. While a lock of
// the versions store is still held, nothing is done and the record stays.
std::optional<std::string> finish_interrupted_link_rewrite(AppState& state, const ProjectDir& dir,
                                                           AbandonedChange& change);

}  // namespace velna
