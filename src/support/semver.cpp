// The semantic-version parser and comparator.
#include "support/semver.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace velna {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A position at or past the end is reported as missing input, since there is no character to show.
std::string unexpected(std::string_view text, size_t pos, std::string_view what) {
  if (pos >= text.size()) return fmt::format("unexpected end of input while parsing {}", what);
  return fmt::format("unexpected character '{}' while parsing {}", text[pos], what);
}

// One version number at `pos`; on success `pos` is past it.
Result<std::uint64_t> parse_number(std::string_view text, size_t& pos, std::string_view what) {
  if (pos >= text.size() || !is_digit(text[pos])) return fail(unexpected(text, pos, what));
  // A lone 0 is a valid number; only a digit after it is refused, so 0.1.0 passes and 01.1.0
  // fails.
  if (text[pos] == '0' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
    return fail(fmt::format("invalid leading zero in {}", what));
  }
  std::uint64_t value = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a digit 5 still fits (the limit exactly) and a digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail(fmt::format("value of {} exceeds the largest version number", what));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers from `pos` up to `stop` (or the end).
Result<std::string> parse_identifiers(std::string_view text, size_t& pos, char stop, bool numeric_no_leading_zero,
                                      std::string_view what) {
  // Marks the start of the whole list, which is returned with its dots; begin marks the current
  // identifier only.
  const size_t start = pos;
  for (;;) {
    const size_t begin = pos;
    while (pos < text.size() && is_identifier_char(text[pos])) ++pos;
    // No identifier character was read. The end, a dot or the stop character means an empty
    // segment, as in "1.0.0-" or "1.0.0-a..b"; anything else is reported as unexpected.
    if (pos == begin) {
      if (pos < text.size() && text[pos] != '.' && text[pos] != stop) return fail(unexpected(text, pos, what));
      return fail(fmt::format("empty identifier segment in {}", what));
    }
    const std::string_view id = text.substr(begin, pos - begin);
    bool numeric = true;
    for (char c : id) numeric = numeric && is_digit(c);
    // Applies to pre-releases only: "-01" fails, "-0a" passes because it is not numeric, and "+01"
    // passes as build metadata.
    if (numeric_no_leading_zero && numeric && id.size() > 1 && id[0] == '0') {
      return fail(fmt::format("invalid leading zero in {}", what));
    }
    // Going round again after a dot makes a trailing one fail as an empty segment.
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      continue;
    }
    // The stop character is left unread at pos, for the caller to act on.
    if (pos < text.size() && text[pos] != stop) return fail(unexpected(text, pos, what));
    return std::string(text.substr(start, pos - start));
  }
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Runs one step past the last character so that the final piece is pushed too; an empty string
  // gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return !s.empty();
}

// Identifier lists by precedence: numeric ones by value (below any
// alphanumeric one), others by ASCII; a longer list wins when one is a prefix
// of the other.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto xs = split_dots(a);
  const auto ys = split_dots(b);
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    const bool xn = all_digits(xs[i]);
    const bool yn = all_digits(ys[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      // Without leading zeros, a longer number is a larger one.
      const std::string_view x = xs[i].substr(std::min(xs[i].find_first_not_of('0'), xs[i].size() - 1));
      // Strips leading zeros but keeps the last digit: "007" becomes "7" and "000" becomes "0".
      const std::string_view y = ys[i].substr(std::min(ys[i].find_first_not_of('0'), ys[i].size() - 1));
      // Comparing lengths, then text, puts 9 below 10 and works for numbers too long for 64 bits.
      c = x.size() <=> y.size();
      if (c == 0) c = x <=> y;
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = xs[i] <=> ys[i];
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so "alpha" comes before "alpha.1".
  return xs.size() <=> ys.size();
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  SemVer v;
  size_t pos = 0;
  auto major = parse_number(text, pos, "major version number");
  if (!major) return major.failure();
  // The message names the number just read: "1.2" fails with an unexpected end of input in the
  // minor version number.
  if (pos >= text.size() || text[pos] != '.') return fail(unexpected(text, pos, "major version number"));
  ++pos;
  auto minor = parse_number(text, pos, "minor version number");
  if (!minor) return minor.failure();
  if (pos >= text.size() || text[pos] != '.') return fail(unexpected(text, pos, "minor version number"));
  ++pos;
  auto patch = parse_number(text, pos, "patch version number");
  if (!patch) return patch.failure();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // Tested before the plus sign, so in "1.0.0+a-b" the hyphen belongs to the build metadata.
  if (pos < text.size() && text[pos] == '-') {
    ++pos;
    auto pre = parse_identifiers(text, pos, '+', true, "pre-release identifier");
    if (!pre) return pre.failure();
    v.pre_release = std::move(*pre);
  }
  if (pos < text.size() && text[pos] == '+') {
    ++pos;
    // No character ends build metadata early; a NUL inside the text would stop the scan, and the
    // check for leftover text below then refuses it.
    auto build = parse_identifiers(text, pos, '\0', false, "build metadata");
    if (!build) return build.failure();
    v.build = std::move(*build);
  }
  // Reached with text left over when something other than a hyphen or plus follows the patch
  // number, as in "1.0.0x".
  if (pos < text.size()) return fail(unexpected(text, pos, "patch version number"));
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc.1 is less than 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (!a.pre_release.empty()) {
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  }
  // Build metadata breaks the remaining ties, and having none ranks lowest: 1.0.0 is less than
  // 1.0.0+1.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_identifiers(a.build, b.build);
}

}  // namespace velna
