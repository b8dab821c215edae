#pragma once
// Semantic versions (Semantic Versioning 2.0.0 text) and their order, used to
// judge the connector's version and the update service's latest release.
// Written here rather than taken from a library because our order differs
// from the standard one in one rule: build metadata ranks above none.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velna {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // without the "-"; empty when none
  std::string build;        // without the "+"; empty when none
};

// Strict parse: three dot-separated decimal numbers without leading zeros,
// then optionally "-" and dot-separated pre-release identifiers ([0-9A-Za-z-],
// numeric ones without leading zeros), then optionally "+" and build
// identifiers. Nothing else is accepted, no "v" and no spaces. The error text
// says what is wrong, e.g. "unexpected end of input while parsing minor
// version number".
Result<SemVer> parse_semver(std::string_view text);

// Major, minor, patch numerically; then a pre-release ranks below none
// (pre-releases among themselves by Semantic Versioning precedence); then no
// build metadata ranks below some (build texts among themselves by the same
// identifier rules).
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace velna
