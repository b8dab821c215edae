#pragma once
// Text edits of documents for the link graph: the line model the link edits
// work on, retargeting and unlinking one wiki link on a line, the tags line,
// and the link rewrites after a rename. Pure text in, text out; reading,
// checking and writing the documents is the commands' business.
//
// No edit touches code: a line inside a fenced code block is never changed,
// and text inside an inline code span is never matched or replaced, the same
// code the parser leaves out of the graph.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/graph_records.hpp"
#include "support/result.hpp"

namespace velna {

// A document split at LF (a CR directly before the LF goes with it); text
// after the last LF is a line when not empty; an empty text has no line.
struct DocumentLines {
  std::vector<std::string> lines;
  bool ends_with_newline = false;
  std::vector<bool> in_code_block;  // per line: a fence line or inside a block
};

DocumentLines split_document_lines(std::string_view text);
// The lines joined with LF, one more LF when the text ended with one.
std::string join_document_lines(const DocumentLines& doc);

// Retargets the wiki link on one line: every "[[old]]" becomes "[[new]]";
// only when there is none, every "[[old|" becomes "[[new|".
// Errors: "Line {} is out of range (file has {} lines)", "Could not find [[{}]] on line {}".
Status update_wiki_link_in_lines(DocumentLines& doc, std::uint64_t line, std::string_view old_target,
                                 std::string_view new_target);

// Turns the wiki link on one line into plain text: the first "[[target|alias]]"
// becomes its alias; without one, every "[[target]]" becomes the bare target.
// Errors: the two above and "Malformed wiki-link on line {}".
Status remove_wiki_link_in_lines(DocumentLines& doc, std::uint64_t line, std::string_view target);

// The document with its first tags line (outside fenced code) replaced by
// "tags: [a, b]", or removed with its line break when the list is empty. A
// document without one gets the line at the top, or right after a leading
// front-matter block; with an empty list it stays as it was.
std::string set_tags_line(std::string_view text, const std::vector<std::string>& tags);

// Applies the rewrites of one document, highest line first (equal lines in
// the given order). Each is looked for on its line, and when its text is no
// longer there (lines were added or removed above it since the scan), on
// the nearest line that holds it; one found nowhere is passed over and
// counted.
struct LinkRewriteOutcome {
  size_t rewritten = 0;
  size_t not_found = 0;
};
LinkRewriteOutcome apply_link_replacements_to_lines(DocumentLines& doc,
                                                    const std::vector<LinkReplacement>& replacements);

// The rewrites a rename needs: every link of the project that resolves to the
// old key (or, for a folder, to a key below it) with its new target text.
// A wiki link keeps the form it was written in (a name, a name with some of
// its folders, a path) when that form, from where the linking note will be,
// leads to the new key once the rename is done; otherwise it gets the new
// key's path from the root. The index's derived collections must be
// current (the caller recomputes).
std::vector<LinkReplacement> scan_rename_link_updates(const GraphIndex& index, const std::filesystem::path& root,
                                                      const std::string& old_path, const std::string& new_path);

// The path from the linking file's folder to the new key: "./b.md",
// "../z/b.md".
std::string relative_link_path(std::string_view linking_key, std::string_view new_key);

}  // namespace velna
