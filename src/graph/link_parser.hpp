#pragma once
// Reading one Markdown or text document for the link graph: its wiki links,
// image references and inline Markdown links (each with its line and a line
// of context), the tags of its bracketed tag lines, and its headings.
//
// A pure function of the text: no file name, kind or project state. Safe to
// call from any thread at once; the compiled patterns are shared read-only
// and compiled once per process on first use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/graph_records.hpp"

namespace velna {

// A heading as the parser finds it (a GraphHeading once in the index).
struct ParsedHeading {
  std::string text;
  std::uint64_t level = 0;  // the number of "#" marks
  std::uint64_t line = 0;
};

struct ParsedContent {
  // By line; within a line wiki links, then image references, then Markdown
  // links, each group left to right. Nothing is de-duplicated. The links of
  // one line share one context text, and a display text equal to the target
  // shares the target's.
  std::vector<OutgoingLink> links;
  std::vector<std::string> tags;        // in the order found, duplicates kept
  std::vector<ParsedHeading> headings;  // ascending lines, at most one per line
};

// What one note can add to the index, whatever its text: its first links,
// headings and tags up to these counts (a note written to hold millions
// would otherwise make the index, and every reply that carries it, as large).
// Ten times what a real long note holds: a daily log of a few megabytes has
// some 20,000 headings and 60,000 links, and each of them counts.
inline constexpr size_t kMaxLinksPerNote = 200000;
inline constexpr size_t kMaxHeadingsPerNote = 200000;
inline constexpr size_t kMaxTagsPerNote = 200000;

// Lines are the pieces between LF characters (a CR before an LF stays at the
// end of its line). Fenced code blocks give no links and no headings, inline
// code gives no links; tag lines count everywhere. Never fails.
// With `texts`, link targets, display texts and anchors come from it (equal
// texts share one block).
ParsedContent parse_graph_content(std::string_view text, ConcurrentTextInterner* texts = nullptr);

// The text from `texts` when given, else a block of its own.
SharedText graph_text(std::string_view text, ConcurrentTextInterner* texts);

// The display text of one line: the line trimmed when it is at most 120
// bytes long, else its first 117 bytes (backed up to a character boundary)
// trimmed and followed by "...". Empty past the last line.
std::string line_context(std::string_view text, std::uint64_t line);

// The context of a line already split out (the rule of line_context).
std::string context_of_line(std::string_view line);

// Whether a link target leads outside the project: after leading white space
// it begins with "http://", "https://", "ftp://" or "mailto:", and, when
// data_urls is set, "data:" (byte for byte).
bool is_external_target(std::string_view target, bool data_urls);

// Follows fenced code blocks line by line. A fence opens a block, and only a
// fence of the same character closes it; an unclosed block runs to the end.
struct FenceTracker {
  bool in_block = false;
  char fence_char = 0;
  // True when the line is code: a fence line, or a line inside a block.
  bool is_code(std::string_view line);
};

// Each inline code span of a line (matching backtick runs) turned into
// spaces, byte for byte, so that offsets stay where they were.
std::string blank_inline_code(std::string_view line);

}  // namespace velna
