#pragma once
// Building the link graph of a project from its files on disk, and deriving
// from the per-file entries what the interface shows: backlinks (who links to
// a file), broken links (links that lead nowhere, same-file anchors that match
// no heading) and the tag index.
//
// None of these locks, reports an error or writes a file. A build works on a
// new index nobody else sees; the derivations change the index they are given
// and expect the caller to own it or hold the graph lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_types/file_kind.hpp"
#include "records/graph_records.hpp"

namespace velna {

// A new index of every file the project walker yields: markdown and text
// files parsed (a Markdown file that is not UTF-8, or a text file that is
// binary or unreadable, gets no entry), pdf, image and docx files as
// placeholders; `updated_at` is taken before the walk. Files are read and
// parsed on several threads; link targets, anchors, display texts and tags
// are held once each (interned as they are read), and sources share their
// file's key.
// Never fails.
GraphIndex build_graph_index(const std::filesystem::path& root);

// The text the graph parses of the file at `key` (read_indexable_document:
// opened beneath the root, links followed only while they stay inside).
std::optional<std::string> read_indexable_text(const std::filesystem::path& root, std::string_view key,
                                               FileKind kind);

// The entry of one text that was read (kind "markdown" or "text").
// With `texts`, its texts come from it (equal texts share one block).
FileGraphEntry parsed_graph_entry(std::string_view kind_name, std::string_view text,
                                  ConcurrentTextInterner* texts = nullptr);
// A sync client's conflict copy (a strong conflict name) waits for the
// person's review: its links and tags would count the note's twice, so its
// entry keeps neither.
void leave_out_conflict_copy_links(std::string_view key, FileGraphEntry& entry);
// The entry of a pdf, image or docx file: no tags, links or headings.
FileGraphEntry placeholder_graph_entry(std::string_view kind_name);

// Each replaces one derived collection, computed from `files` from scratch.
void compute_backlinks(GraphIndex& index, const std::filesystem::path& root);
void compute_broken_links(GraphIndex& index, const std::filesystem::path& root);
void compute_tags_index(GraphIndex& index);
// All three, in that order; `updated_at` is left alone.
void recompute_graph_links(GraphIndex& index, const std::filesystem::path& root);
// The same, with every file a link may name taken from `walked` (what
// walk_all_files of the root gave, not long before).
void recompute_graph_links(GraphIndex& index, const std::filesystem::path& root,
                           const std::vector<std::string>& walked);

// Replaces what one file contributes to the derived collections after only
// that file's entry changed (its key already was and still is in `files`,
// so no other link can resolve differently). The result equals a full
// recompute. `old` is the file's entry before the change when known: then only
// the backlink lists and tags its old links and tags can be in are touched.
// Keeps the resolver's tables in the index for the next update.
void recompute_links_of_file(GraphIndex& index, const std::filesystem::path& root, const std::string& key,
                             const FileGraphEntry* old = nullptr);

// A file whose entry changed while its key stayed: its entry before the
// change when known (nullptr: every backlink list and tag list is searched).
struct ChangedGraphFile {
  std::string key;
  const FileGraphEntry* old = nullptr;
};
// recompute_links_of_file for many files at once: each backlink list and
// the broken links are gone through once for all of them, so the cost
// follows the files changed, not the size of the index.
void recompute_links_of_files(GraphIndex& index, const std::filesystem::path& root,
                              std::vector<ChangedGraphFile> changed);

// (key, copy of its outgoing links) for every entry, in map order.
std::vector<std::pair<SharedText, std::vector<OutgoingLink>>> collect_outgoing_links_by_file(
    const GraphFilesMap& files);

// The slug a Markdown anchor must equal: lower-cased, letters and digits
// kept, runs of spaces, hyphens and low lines made one hyphen, everything
// else dropped, a leading hyphen never written and one trailing one removed.
std::string heading_slug(std::string_view text);

}  // namespace velna
