#pragma once
// The three ways a search query is matched against a file name or a line:
// plain bytes (case-sensitive), full Unicode lower case on both sides
// (case-insensitive), or a whole-word regular expression with Unicode word
// boundaries and case folding.
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace velna {

enum class MatchKind { Bytes, Lowercase, WholeWord };

struct SearchMatcher {
  MatchKind kind = MatchKind::Bytes;
  std::string needle;  // the query, or its lower case
  std::shared_ptr<pcre2_real_code_8> regex;
  // True when the needle holds a line break or carriage return: such a query
  // is tested line by line, never across the whole text.
  bool needs_line_split = false;
  // True when the query is plain ASCII, which makes a quick test on a
  // file's raw bytes exact (see may_match_raw).
  bool ascii_needle = false;
  bool caseless = false;
  std::string ascii_lowered;  // the query with its ASCII letters lower-cased
};

// The engine's error text when it refuses the pattern.
Result<SearchMatcher> build_search_matcher(const std::string& query, bool case_sensitive, bool whole_word);

// What one thread needs to run a matcher: regex match data and a buffer for
// lower-cased text, reused from call to call.
struct MatchScratch {
  explicit MatchScratch(const SearchMatcher& matcher);
  ~MatchScratch();
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  pcre2_real_match_data_8* match_data = nullptr;
  std::string lowered;
};

// Whether the matcher matches anywhere in the text (a name or one line).
bool matches_text(const SearchMatcher& matcher, std::string_view text, MatchScratch& scratch);

// A quick test on a file's raw bytes, before they are checked, decoded or
// lower-cased: false only when no line of the file's text can match. Exact
// for an ASCII query whatever the decoding (Windows-1252 and the lower case
// make ASCII only from ASCII, apart from the few letters checked for), and
// for a case-sensitive query when `raw_is_text` (the bytes are searched as
// they are). True whenever it cannot tell.
bool may_match_raw(const SearchMatcher& matcher, std::string_view raw, bool raw_is_text, MatchScratch& scratch);

// The first match in `text` at or after `from`, as its start offset, or
// std::string_view::npos. The text is the raw text for Bytes and WholeWord,
// and already lower-cased for Lowercase.
size_t find_match(const SearchMatcher& matcher, std::string_view text, size_t from, MatchScratch& scratch);

}  // namespace velna
