/*
 * Compiles the link-graph expressions with PCRE2 and runs them. The first search builds the whole
 * table through patterns(); later ones only read the compiled codes, while the match data is
 * separate for each thread. Offsets are copied out into the PatternMatch, so a result stays valid
 * after the next search. A pattern that does not compile ends the process, but an error while
 * matching reads as no match.
 */
#include "graph/link_patterns.hpp"

// Must stand before the include: it makes the plain pcre2_ names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/log.hpp"

namespace velna {
namespace {

// The Unicode White_Space characters, as the inside of a character class.
#define VELNA_WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// The order must be that of LinkPattern, whose value is the index into this table.
constexpr std::array<std::string_view, 6> kPatterns = {
    R"(\[\[([^\[\]]+)\]\])",
    "(?m)^tags?:[" VELNA_WS "]*\\[([^\\]]*)\\]",
    "^(#{1,6})[" VELNA_WS "]+(.+?)(?:[" VELNA_WS "]+#+)?$",
    "^([" VELNA_WS "]{0,3})(```+|~~~+)",
    "!\\[([^\\]]*)\\]\\(([^)" VELNA_WS "\"]+)(?:[" VELNA_WS "]+\"[^\"]*\")?\\)",
    "\\[([^\\]]+)\\]\\(([^)" VELNA_WS "\"]+)(?:[" VELNA_WS "]+\"[^\"]*\")?\\)",
};

#undef VELNA_WS

struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

pcre2_code* compile(std::string_view text) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  // The library's default newline is a build option, so LF is set here; it decides where "^" and
  // "." see a line end.
  if (!context || pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF) != 0) std::abort();
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets a document with broken bytes be searched instead of failing; no
  // match spans a broken sequence. PCRE2_DOLLAR_ENDONLY keeps "$" from matching before a final LF.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                                   context.get());
  if (!code) {
    print_line("Fatal: a link-graph pattern does not compile: " + std::string(text));
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT it still matches, only slower
  return code;
}

struct CompiledPatterns {
  std::array<std::unique_ptr<pcre2_code, CodeFree>, kPatterns.size()> codes;
  CompiledPatterns() {
    for (size_t i = 0; i < kPatterns.size(); ++i) codes[i].reset(compile(kPatterns[i]));
  }
};

const CompiledPatterns& patterns() {
  static const CompiledPatterns compiled;  // initialised once, even when threads race
  return compiled;
}

}  // namespace

bool find_pattern(LinkPattern pattern, std::string_view subject, size_t from, PatternMatch& out) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(8, nullptr));
  if (from > subject.size()) return false;
  const pcre2_code* code = patterns().codes[static_cast<size_t>(pattern)].get();
  // The whole subject goes in with a start offset, not a shortened view, so that "^" still sees
  // the byte before `from` and does not match in the middle of a line.
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                             data.get(), nullptr);
  if (rc < 0) return false;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  const int pairs = static_cast<int>(pcre2_get_ovector_count(data.get()));
  // rc is one more than the highest group that was set. Spans beyond it are cleared, so a reused
  // PatternMatch keeps nothing of its last match.
  for (size_t i = 0; i < out.spans.size(); ++i) {
    if (static_cast<int>(i) < rc && static_cast<int>(i) < pairs && ovector[2 * i] != PCRE2_UNSET) {
      out.spans[i] = {ovector[2 * i], ovector[2 * i + 1]};
    } else {
      out.spans[i] = {};
    }
  }
  return true;
}

}  // namespace velna
