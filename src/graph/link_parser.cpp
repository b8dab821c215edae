/*
 * Turns one document's text into links, tags and headings. parse_graph_content first runs the tag
 * pattern over the whole text, then walks the lines once: the fence tracker drops code lines, a
 * line with a bracket has its inline code blanked and goes through the link scans, and a line
 * starting with '#' is tried as a heading. Plain character searches stand before the patterns, so
 * an ordinary line of prose costs no regex call. The link scans drop external targets and hand the
 * rest to one push method, which applies the cap and shares texts.
 */
#include "graph/link_parser.hpp"

#include <cstring>
#include <iterator>

#include "graph/link_patterns.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

constexpr size_t kContextLimit = 120;
constexpr size_t kKeptLinkRoom = 4096;
// 117 bytes plus the three dots make 120, so a shortened context is never longer than
// kContextLimit.
constexpr size_t kContextCut = 117;

// Calls f(line, index) for every LF-separated piece of the text.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::uint64_t index = 0;
  size_t start = 0;
  for (;;) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      // The piece after the last LF is passed on even when empty: "a\n" gives "a" at index 0 and
      // "" at index 1, and an empty text gives one empty piece.
      f(text.substr(start), index);
      return;
    }
    f(text.substr(start, lf - start), index++);
    start = lf + 1;
  }
}

// The split at the first occurrence of c: before and after; none when absent.
bool split_at(std::string_view s, char c, std::string_view& before, std::string_view& after) {
  const size_t at = s.find(c);
  // On failure both outputs keep their old values. The link scans rely on this: they preset the
  // target to the whole text and let a split overwrite it.
  if (at == std::string_view::npos) return false;
  before = s.substr(0, at);
  after = s.substr(at + 1);
  return true;
}

// Makes "[[note#]]" a link without an anchor rather than one with an empty anchor.
std::optional<std::string_view> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The context of a line (the rule of context_of_line) as a shared text,
// made without a copy in between for a line of ordinary length.
SharedText context_text(std::string_view line) {
  if (line.size() <= kContextLimit) return SharedText(trimmed_unicode_whitespace(line));
  return SharedText(context_of_line(line));
}

// A fence run starts within three white-space characters (at most nine bytes).
bool may_be_fence(std::string_view line) {
  // Nine bytes of white space and the three marks a fence needs make 12; a longer head would only
  // send more lines to the pattern.
  const std::string_view head = line.substr(0, 12);
  return head.find_first_of("`~") != std::string_view::npos;
}

// The patterns run on `blanked`, while the context is taken from `line`, so inline code cannot
// match but still shows in the context. The views point into the caller's strings, so an object
// must not outlive the line it was made for.
struct LineLinks {
  std::string_view line;
  std::string_view blanked;
  std::uint64_t index;
  std::vector<OutgoingLink>* out;
  ConcurrentTextInterner* texts;
  mutable SharedText context;  // made for the line's first link

  void push(std::string_view target, std::string_view display, std::optional<std::string_view> anchor,
            LinkType type) const {
    // Links past the cap are dropped without a sign to the caller; those found first stay.
    if (out->size() >= kMaxLinksPerNote) return;
    // Empty also means "not made yet". A line with a link holds at least its brackets, so a made
    // context is never empty and this runs once per line.
    if (context.empty()) context = context_text(line);
    SharedText target_text = graph_text(target, texts);
    SharedText display_text = display == target ? target_text : graph_text(display, texts);
    std::optional<SharedText> anchor_text;
    if (anchor) anchor_text.emplace(graph_text(*anchor, texts));
    out->push_back(OutgoingLink{std::move(target_text), std::move(display_text), std::move(anchor_text), index,
                                context, type});
  }

  // The inner text is split at its first '|', then the left part at its first '#':
  // "[[a/b#Top|see]]" gives target "a/b", anchor "Top" and display text "see".
  void wiki_links() const {
    PatternMatch m;
    for (size_t from = 0; find_pattern(LinkPattern::WikiLink, blanked, from, m); from = m.end()) {
      const std::string_view inner = m.group(blanked, 1);
      std::string_view target_part = inner, display;
      // Without a '|' the display text is the whole inner text, anchor included: "[[a#Top]]" shows
      // "a#Top".
      std::string_view display_text = inner;
      if (split_at(inner, '|', target_part, display)) display_text = trimmed_unicode_whitespace(display);
      std::string_view name, anchor;
      std::string_view target;
      std::optional<std::string_view> anchor_text;
      if (split_at(target_part, '#', name, anchor)) {
        target = trimmed_unicode_whitespace(name);
        anchor_text = non_empty(trimmed_unicode_whitespace(anchor));
      } else {
        target = trimmed_unicode_whitespace(target_part);
      }
      // data_urls is false here, so a wiki target beginning with "data:" stays a link.
      if (is_external_target(target, false)) continue;
      // An empty target is kept: "[[#Top]]" gives target "" with anchor "Top".
      push(target, display_text, anchor_text, LinkType::WikiLink);
    }
  }

  void images() const {
    PatternMatch m;
    for (size_t from = 0; find_pattern(LinkPattern::Image, blanked, from, m); from = m.end()) {
      const std::string_view alt = m.group(blanked, 1), dest = m.group(blanked, 2);
      if (is_external_target(dest, true)) continue;
      // An empty alt text is replaced by the destination. A '#' stays part of the target, since
      // image links are stored without an anchor.
      push(dest, alt.empty() ? dest : alt, std::nullopt, LinkType::ImageRef);
    }
  }

  void markdown_links() const {
    PatternMatch m;
    for (size_t from = 0; find_pattern(LinkPattern::MarkdownLink, blanked, from, m); from = m.end()) {
      // The Markdown pattern also matches "![x](a.png)" from its '[' on, so without this look at
      // the byte before, the image would be stored a second time as a link.
      if (m.start() > 0 && blanked[m.start() - 1] == '!') continue;  // the tail of an image reference
      const std::string_view text = m.group(blanked, 1), dest = m.group(blanked, 2);
      if (is_external_target(dest, true)) continue;
      std::string_view target = dest, anchor;
      std::optional<std::string_view> anchor_text;
      // No trimming is needed as in wiki links, because the pattern lets no white space into the
      // destination. "[x](#top)" gives an empty target.
      if (split_at(dest, '#', target, anchor)) anchor_text = non_empty(anchor);
      push(target, text, anchor_text, LinkType::MarkdownLink);
    }
  }
};

}  // namespace

// Changes the state, so each line must be passed exactly once and in order. A fence of the other
// character is content: after "```", a "~~~" line leaves the block open.
bool FenceTracker::is_code(std::string_view line) {
  PatternMatch m;
  if (may_be_fence(line) && find_pattern(LinkPattern::CodeFence, line, 0, m)) {
    // Group 2 is the run of fence marks; group 1 is the white space before it.
    const char c = line[m.spans[2].start];
    if (!in_block) {
      in_block = true;
      fence_char = c;
    } else if (c == fence_char) {
      in_block = false;
    }
    return true;
  }
  return in_block;
}

bool is_external_target(std::string_view target, bool data_urls) {
  const std::string_view t = trimmed_unicode_whitespace(target);  // only the start matters for the prefixes
  for (const std::string_view prefix : {"http://", "https://", "ftp://", "mailto:"}) {
    if (t.starts_with(prefix)) return true;
  }
  return data_urls && t.starts_with("data:");
}

// The backticks are blanked along with the text between them. In "``a`b``" the opening run has n =
// 2, the single backtick is a run of 1 and is passed over, and the last run closes the span, so
// all 7 bytes become spaces.
std::string blank_inline_code(std::string_view line) {
  std::string out(line);
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '`') {
      ++i;
      continue;
    }
    const size_t open = i;
    size_t n = 0;
    while (i < out.size() && out[i] == '`') ++i, ++n;
    // Look for a closing run of exactly n backticks, passing over other runs.
    size_t j = i;
    size_t close_end = std::string::npos;
    while (j < out.size()) {
      if (out[j] != '`') {
        ++j;
        continue;
      }
      const size_t run_start = j;
      while (j < out.size() && out[j] == '`') ++j;
      if (j - run_start == n) {
        close_end = j;
        break;
      }
    }
    if (close_end == std::string::npos) continue;  // unmatched: resume after the opening run
    std::memset(out.data() + open, ' ', close_end - open);
    i = close_end;
  }
  return out;
}

SharedText graph_text(std::string_view text, ConcurrentTextInterner* texts) {
  return texts ? texts->intern(text) : SharedText(text);
}

std::string context_of_line(std::string_view line) {
  if (line.size() <= kContextLimit) return trim_unicode_whitespace(line);
  // The cut moves left while it stands on a UTF-8 continuation byte (10xxxxxx), so no character is
  // split: one that fills bytes 115 to 117 moves the cut to 115 and is left out whole.
  size_t cut = kContextCut;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return trim_unicode_whitespace(line.substr(0, cut)) + "...";
}

std::string line_context(std::string_view text, std::uint64_t line) {
  std::string out;
  for_each_line(text, [&](std::string_view piece, std::uint64_t index) {
    if (index == line) out = context_of_line(piece);
  });
  return out;
}

ParsedContent parse_graph_content(std::string_view text, ConcurrentTextInterner* texts) {
  ParsedContent parsed;
  // The links are gathered in a list each thread keeps, then moved into one
  // of the exact size: a note's links are held for as long as the graph.
  thread_local std::vector<OutgoingLink> found;
  // The list outlives the call, so links left by a call that ended in an exception must not leak
  // into this document.
  found.clear();

  // Tag lines, over the whole text (fenced code included).
  if (text.find("tag") != std::string_view::npos) {
    PatternMatch m;
    // The list may run over several lines, because the bracket's inside admits LF; that is why
    // this pattern gets the whole text and not single lines.
    for (size_t from = 0; find_pattern(LinkPattern::Tags, text, from, m); from = m.end()) {
      std::string_view rest = m.group(text, 1);
      for (;;) {
        const size_t comma = rest.find(',');
        // For the last piece comma is npos and substr takes all that is left. "a, ,b" gives "a"
        // and "b": the blank piece trims to nothing and is dropped.
        std::string tag = trim_unicode_whitespace(rest.substr(0, comma));
        if (!tag.empty() && parsed.tags.size() < kMaxTagsPerNote) parsed.tags.push_back(std::move(tag));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }

  FenceTracker fences;
  PatternMatch m;
  for_each_line(text, [&](std::string_view line, std::uint64_t index) {
    // Comes before every other test, because a fence line the tracker did not see would turn code
    // and text around for the lines after it.
    if (fences.is_code(line)) return;

    if (line.find('[') != std::string_view::npos) {
      // Code spans become spaces; a line without backticks is read as it is.
      std::string without_code;
      std::string_view blanked = line;
      // The view has to point at the named string; a view of the returned temporary would dangle
      // after this statement.
      if (line.find('`') != std::string_view::npos) blanked = without_code = blank_inline_code(line);
      const LineLinks links{line, blanked, index, &found, texts, {}};
      if (blanked.find("[[") != std::string_view::npos) links.wiki_links();
      if (blanked.find("![") != std::string_view::npos) links.images();
      if (blanked.find("](") != std::string_view::npos) links.markdown_links();
    }
    // The pattern wants its first mark at the very start, so the front test loses no heading. The
    // raw line is matched, so inline code stays in the heading's text.
    if (!line.empty() && line.front() == '#' && parsed.headings.size() < kMaxHeadingsPerNote &&
        find_pattern(LinkPattern::Heading, line, 0, m)) {
      // Group 1 is the run of marks, so its length is the level: "## A ##" gives level 2 and text
      // "A", the closing marks being outside group 2.
      const std::uint64_t level = m.spans[1].end - m.spans[1].start;
      parsed.headings.push_back(ParsedHeading{trim_unicode_whitespace(m.group(line, 2)), level, index});
    }
  });
  parsed.links.reserve(found.size());
  std::move(found.begin(), found.end(), std::back_inserter(parsed.links));
  found.clear();
  if (found.capacity() > kKeptLinkRoom) found = {};  // an odd note's room is not kept
  return parsed;
}

}  // namespace velna
