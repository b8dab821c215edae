#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace("  Notes 2  "), "Notes 2");
  EXPECT_EQ(trim_unicode_whitespace("\t\xC2\xA0" "a b\xE3\x80\x80\n"), "a b");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode_whitespace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero-width space is not White_Space
}

TEST(Text, Base64RoundTrip) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\x00\xff\x10", 3)}) {
    auto back = base64_decode(base64_encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(base64_decode("abc").has_value());
  EXPECT_FALSE(base64_decode("a!c=").has_value());
}

}  // namespace
}  // namespace velna
