// The lines of a searched text: where the query matches, which lines each
// hit shows, and the results an answer lists for them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/project_search.hpp"
#include "commands/search_matcher.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

// A line of text: it ends at a line feed, and a carriage return right before
// that line feed is not part of it.
std::string_view line_at(std::string_view text, size_t start) {
  const size_t lf = text.find('\n', start);
  if (lf == std::string_view::npos) return text.substr(start);
  size_t end = lf;
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

// Walks forward through the lines of the original text, so that the context
// of each hit is found without going over the text more than once. The lines
// the hits show are copied into `lines`, a line shared by neighbouring hits
// once.
struct LineCursor {
  std::string_view text;
  std::string& lines;
  size_t index = 0;
  size_t start = 0;
  size_t previous_start = std::string_view::npos;
  // The last lines copied, by where they start in the text.
  std::array<std::pair<size_t, HitSpan>, 3> copied{};
  size_t copies = 0;

  void advance_to(size_t line) {
    while (index < line) {
      const size_t lf = text.find('\n', start);
      if (lf == std::string_view::npos) return;
      previous_start = start;
      start = lf + 1;
      ++index;
    }
  }
  HitSpan before() {
    if (index == 0 || previous_start == std::string_view::npos) return {};
    return copy_line(previous_start);
  }
  HitSpan current() { return copy_line(start); }
  HitSpan after() {
    const size_t lf = text.find('\n', start);
    // A final line feed does not start an empty last line.
    if (lf == std::string_view::npos || lf + 1 >= text.size()) return {};
    return copy_line(lf + 1);
  }

 private:
  HitSpan copy_line(size_t from) {
    for (size_t i = 0; i < std::min(copies, copied.size()); ++i) {
      if (copied[i].first == from) return copied[i].second;
    }
    const std::string_view line = line_at(text, from);
    const HitSpan span{lines.size(), line.size()};
    lines.append(line);
    copied[copies++ % copied.size()] = {from, span};
    return span;
  }
};

void add_line_hit(LineCursor& cursor, size_t line, std::vector<LineHit>& hits, FileOutcome& out) {
  ++out.matching_lines;
  if (hits.size() >= out.line_hit_limit) return;
  cursor.advance_to(line);
  LineHit hit;
  hit.line_number = static_cast<std::uint32_t>(line + 1);
  hit.before = cursor.before();
  hit.line = cursor.current();
  hit.after = cursor.after();
  hits.push_back(hit);
}

// Tests the lines of `text`. `searched` is the text the matcher runs over:
// the text itself, or its lower case, which has the same line feeds.
void scan_lines_into(const SearchMatcher& matcher, std::string_view text, std::string_view searched,
                     MatchScratch& scratch, LineCursor& cursor, std::vector<LineHit>& hits, FileOutcome& out) {
  if (matcher.needs_line_split) {
    // A query holding a line break or carriage return: line by line, exactly.
    size_t start = 0, line = 0;
    while (start < text.size()) {
      if (matches_text(matcher, line_at(text, start), scratch)) add_line_hit(cursor, line, hits, out);
      const size_t lf = text.find('\n', start);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
      ++line;
    }
    return;
  }
  // Otherwise a match never spans a line end: search the whole text and
  // count the lines between matches.
  size_t pos = 0, line = 0, counted = 0;
  while (pos < searched.size()) {
    const size_t hit = find_match(matcher, searched, pos, scratch);
    if (hit == std::string_view::npos) break;
    line += count_byte(searched.substr(counted, hit - counted), '\n');
    add_line_hit(cursor, line, hits, out);
    const size_t lf = searched.find('\n', hit);
    if (lf == std::string_view::npos) break;
    pos = counted = lf + 1;
    ++line;
  }
}

}  // namespace

// The hits are gathered in the thread's scratch and the outcome gets an
// exact copy: what a search keeps is allocated once per file, not grown.
void scan_lines(const SearchMatcher& matcher, std::string_view text, std::string_view searched,
                FileSearchScratch& file_scratch, FileOutcome& out) {
  MatchScratch& scratch = file_scratch.match;
  std::vector<LineHit>& hits = file_scratch.hits;
  hits.clear();
  file_scratch.hit_lines.clear();
  LineCursor cursor{text, file_scratch.hit_lines};
  scan_lines_into(matcher, text, searched, scratch, cursor, hits, out);
  if (hits.empty()) return;
  out.line_hits.assign(hits.begin(), hits.end());
  out.hit_text = file_scratch.hit_lines;
}

SearchResult line_hit_result(const SearchableFile& file, const FileOutcome& outcome, const LineHit& hit) {
  const auto text = [&](const HitSpan& span) -> std::optional<std::string> {
    if (span.size == HitSpan::kNoLine) return std::nullopt;
    return std::string(std::string_view(outcome.hit_text).substr(span.at, span.size));
  };
  return SearchResult{file.rel_path, file.name, "content", hit.line_number, text(hit.before), text(hit.line),
                      text(hit.after)};
}

}  // namespace velna
