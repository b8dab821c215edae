#include "commands/search_matcher.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "encoding/case_map.hpp"

namespace velna {
namespace {

// The query as a literal pattern: every ASCII character other than a letter,
// a digit or "_" is escaped, control characters by their code.
std::string escape_literal(std::string_view query) {
  std::string out;
  for (const char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{{{:02x}}}", c);
    } else {
      out += '\\';
      out += ch;
    }
  }
  return out;
}

// The first place of `needle` in `text`, or null. Sixteen places are tried
// at once by the needle's first and last bytes, and only where both agree
// are the bytes between compared. Should the candidates keep failing (a
// needle of one repeated letter in a run of it), the rest goes to memmem,
// which is linear whatever the bytes.
const char* find_bytes(std::string_view text, std::string_view needle) {
  const size_t n = text.size(), m = needle.size();
  if (m == 0) return text.data();
  if (m > n) return nullptr;
  if (m == 1) return static_cast<const char*>(::memchr(text.data(), needle[0], n));
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  const size_t starts = n - m + 1;  // the places a match can start
  size_t misses_allowed = 64 + n / 8;
  for (; i + 16 <= starts; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + m - 1));
    auto both = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (both != 0) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(both));
      if (std::memcmp(text.data() + at + 1, needle.data() + 1, m - 2) == 0) return text.data() + at;
      if (misses_allowed-- == 0) {
        return static_cast<const char*>(::memmem(text.data() + at + 1, n - at - 1, needle.data(), m));
      }
      both &= both - 1;
    }
  }
#endif
  return static_cast<const char*>(::memmem(text.data() + i, n - i, needle.data(), m));
}

bool contains(std::string_view text, std::string_view needle) { return find_bytes(text, needle) != nullptr; }

// The letters outside ASCII that fold to ASCII ones: KELVIN SIGN (to "k"),
// LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i" and a dot) and LATIN SMALL
// LETTER LONG S (caselessly "s").
bool has_letters_folding_to_ascii(std::string_view raw) {
  // memchr for the lead byte is much faster than memmem for so short a needle.
  const auto has = [&](std::string_view seq) {
    for (size_t at = 0;;) {
      const void* hit = ::memchr(raw.data() + at, seq[0], raw.size() - at);
      if (!hit) return false;
      at = static_cast<size_t>(static_cast<const char*>(hit) - raw.data());
      if (raw.substr(at, seq.size()) == seq) return true;
      ++at;
    }
  };
  return has("\xE2\x84\xAA") || has("\xC4\xB0") || has("\xC5\xBF");
}

// The raw bytes with ASCII letters lower-cased and every other byte kept;
// eight bytes at a time.
void ascii_lower_into(std::string_view raw, std::string& out) {
  out.resize(raw.size());
  const char* in = raw.data();
  char* o = out.data();
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= raw.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    const std::uint64_t low7 = w & ~kHigh;
    const std::uint64_t at_least_a = low7 + kOnes * (0x80 - 'A');  // high bit: >= 'A'
    const std::uint64_t above_z = low7 + kOnes * (0x7F - 'Z');      // high bit: > 'Z'
    const std::uint64_t upper = (at_least_a & ~above_z & ~w) & kHigh;
    w |= upper >> 2;
    std::memcpy(o + i, &w, 8);
  }
  for (; i < raw.size(); ++i) {
    const char c = in[i];
    o[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) ? 32 : 0));
  }
}

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return fmt::format("regex error {}", code);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

Result<SearchMatcher> build_search_matcher(const std::string& query, bool case_sensitive, bool whole_word) {
  SearchMatcher m;
  if (whole_word) {
    m.kind = MatchKind::WholeWord;
    m.needle = query;
    const std::string pattern = (case_sensitive ? "\\b" : "(?i)\\b") + escape_literal(query) + "\\b";
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UCP: "\b" and case folding in the Unicode sense. Text that is not valid
    // UTF-8 is matched safely rather than refused.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) return fail(pcre2_error_text(error));
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT it still matches, only slower
    m.regex = std::shared_ptr<pcre2_code>(code, pcre2_code_free);
  } else if (case_sensitive) {
    m.kind = MatchKind::Bytes;
    m.needle = query;
  } else {
    m.kind = MatchKind::Lowercase;
    m.needle = lowercase_full(query);
  }
  m.needs_line_split = m.needle.find_first_of("\r\n") != std::string::npos;
  m.ascii_needle = std::all_of(query.begin(), query.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  m.caseless = !case_sensitive;
  ascii_lower_into(query, m.ascii_lowered);
  return m;
}

MatchScratch::MatchScratch(const SearchMatcher& matcher) {
  if (matcher.regex) match_data = pcre2_match_data_create_from_pattern(matcher.regex.get(), nullptr);
}

MatchScratch::~MatchScratch() {
  if (match_data) pcre2_match_data_free(match_data);
}

size_t find_match(const SearchMatcher& matcher, std::string_view text, size_t from, MatchScratch& scratch) {
  if (from > text.size()) return std::string_view::npos;
  if (matcher.kind != MatchKind::WholeWord) {
    const char* hit = find_bytes(text.substr(from), matcher.needle);
    return hit ? static_cast<size_t>(hit - text.data()) : std::string_view::npos;
  }
  if (!scratch.match_data) return std::string_view::npos;
  const int rc = pcre2_match(matcher.regex.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                             scratch.match_data, nullptr);
  if (rc < 0) return std::string_view::npos;
  return pcre2_get_ovector_pointer(scratch.match_data)[0];
}

bool may_match_raw(const SearchMatcher& matcher, std::string_view raw, bool raw_is_text, MatchScratch& scratch) {
  if (!matcher.ascii_needle) {
    // Only bytes searched as they are, for the query's own bytes.
    if (!raw_is_text || matcher.caseless) return true;
    return contains(raw, matcher.needle);
  }
  if (!matcher.caseless) return contains(raw, matcher.needle);
  ascii_lower_into(raw, scratch.lowered);
  return contains(scratch.lowered, matcher.ascii_lowered) || has_letters_folding_to_ascii(raw);
}

bool matches_text(const SearchMatcher& matcher, std::string_view text, MatchScratch& scratch) {
  if (matcher.kind == MatchKind::Lowercase) {
    scratch.lowered.clear();
    append_lowercase_full(text, scratch.lowered);
    return find_match(matcher, scratch.lowered, 0, scratch) != std::string_view::npos;
  }
  return find_match(matcher, text, 0, scratch) != std::string_view::npos;
}

}  // namespace velna
