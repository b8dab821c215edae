#pragma once
// The regular expressions of the link graph, with the semantics the graph
// relies on: UTF-8 subjects and byte offsets, case-sensitive, "." matching
// everything but LF (so a CR is an ordinary character), "$" only at the very
// end, "^" at the start and, in multi-line patterns, only after an LF, and a
// white-space class of exactly the Unicode White_Space characters (never the
// engine's own `\s`). Each pattern is compiled once per process on first use
// and may be used by several threads at once.
#include <array>
#include <cstddef>
#include <string_view>

namespace velna {

enum class LinkPattern { WikiLink, Tags, Heading, CodeFence, Image, MarkdownLink };

// One match: [start, end) of the whole match and of up to three groups; an
// unset group has start == npos.
struct PatternMatch {
  struct Span {
    size_t start = std::string_view::npos;
    size_t end = std::string_view::npos;
  };
  std::array<Span, 4> spans{};

  size_t start() const { return spans[0].start; }
  size_t end() const { return spans[0].end; }
  std::string_view group(std::string_view subject, size_t i) const {
    const Span& s = spans[i];
    return s.start == std::string_view::npos ? std::string_view() : subject.substr(s.start, s.end - s.start);
  }
};

// The leftmost match starting at or after `from`; false when there is none.
// A failure to compile a fixed pattern is a programming error and aborts.
bool find_pattern(LinkPattern pattern, std::string_view subject, size_t from, PatternMatch& out);

}  // namespace velna
