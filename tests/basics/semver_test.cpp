// Semantic versions: the strict parse and our order (build metadata above none).
#include <gtest/gtest.h>

#include "support/semver.hpp"

namespace velna {
namespace {

// Runs a table of accepted and rejected texts, then checks how one full version is split into its
// fields.
TEST(SemVer, ParsesStrictText) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The number limits are tested on both sides: 18446744073709551615 is the largest 64-bit
  // unsigned value and parses, one more is rejected. Leading zeros are refused in the three
  // numbers and in a numeric pre-release identifier (-01), yet allowed in build metadata (+001).
  const Case cases[] = {
      {"1.0.5", true},          {"0.0.0", true},           {"10.20.30", true},
      {"1.0.4-beta", true},     {"1.0.5-rc.1", true},      {"1.0.0-alpha.0.x-y", true},
      {"1.0.5+build.2", true},  {"1.0.5+001", true},       {"1.0.0-rc.1+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"", false},              {"1.0", false},            {"1", false},
      {"v1.0.5", false},        {" 1.0.5", false},         {"1.0.5 ", false},
      {"01.0.5", false},        {"1.00.5", false},         {"1.0.05", false},
      {"1.0.5-", false},        {"1.0.5+", false},         {"1.0.5-rc..1", false},
      {"1.0.5-01", false},      {"1.0.5-rc_1", false},     {"1.0.5+a+b", false},
      {"1.0.5.6", false},       {"1..5", false},           {"dev", false},
      {"18446744073709551616.0.0", false},
  };
  for (const Case& c : cases) {
    auto r = parse_semver(c.text);
    EXPECT_EQ(r.ok(), c.ok) << '"' << c.text << '"' << (r.ok() ? "" : " -> " + r.error());
  }
  auto v = parse_semver("1.2.3-rc.1+exp.7");
  // Stops the test here on a failed parse, since the lines below dereference the result.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 3u);
  // Both texts are kept without the '-' or '+' that introduces them, and the dots inside them
  // stay.
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "exp.7");
}

// The error names the part being read when parsing stopped. "1.0" ends while the minor number is
// still being read, so the text blames minor although patch is absent too. Empty input has a
// message of its own.
TEST(SemVer, ErrorTextsSayWhatIsWrong) {
  EXPECT_EQ(parse_semver("1.0").error(), "unexpected end of input while parsing minor version number");
  EXPECT_EQ(parse_semver("v1.0.0").error(), "unexpected character 'v' while parsing major version number");
  EXPECT_EQ(parse_semver("01.0.0").error(), "invalid leading zero in major version number");
  EXPECT_EQ(parse_semver("1.0.0-").error(), "empty identifier segment in pre-release identifier");
  EXPECT_EQ(parse_semver("").error(), "empty string, expected a semantic version");
}

TEST(SemVer, OrdersByNumbersThenPreReleaseThenBuild) {
  // Each row: a ranks below b.
  const std::pair<const char*, const char*> below[] = {
      {"1.0.4", "1.0.5"},
      {"1.0.5", "1.0.6"},
      {"1.9.9", "2.0.0"},
      {"1.0.9", "1.0.10"},              // numerically, not as text
      {"1.0.5-rc.1", "1.0.5"},          // a pre-release below the release
      {"1.0.6-beta.1", "1.0.6"},
      {"1.0.5", "1.0.6-beta.1"},        // ... but above an older release
      {"1.0.4-beta", "1.0.4"},
      {"1.0.0-alpha", "1.0.0-alpha.1"}, // the precedence chain of the standard
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.5", "1.0.5+1"},             // build metadata ranks above none
      {"1.0.5", "1.0.5+build.2"},
      {"1.0.5-rc.1+b", "1.0.5"},        // the pre-release decides before the build
  };
  for (const auto& [a, b] : below) {
    auto x = parse_semver(a);
    auto y = parse_semver(b);
    ASSERT_TRUE(x.ok() && y.ok()) << a << " " << b;
    // Both directions are checked, so a comparison that gives the same sign whichever way round
    // its arguments are fails.
    EXPECT_TRUE(compare_semver(*x, *y) < 0) << a << " < " << b;
    EXPECT_TRUE(compare_semver(*y, *x) > 0) << b << " > " << a;
  }
  // A version equals itself with a pre-release or build part present, so neither part tips the
  // result when both sides match.
  for (const char* same : {"1.0.5", "1.0.5-rc.1", "1.0.5+b.1"}) {
    EXPECT_TRUE(compare_semver(*parse_semver(same), *parse_semver(same)) == 0) << same;
  }
}

}  // namespace
}  // namespace velna
