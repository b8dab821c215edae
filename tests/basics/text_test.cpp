#include <gtest/gtest.h>

#include <string>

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

// Counted sixteen bytes at a time, in lanes summed every 255 blocks: every
// length around those edges, the byte at each end, and bytes equal to it
// but for the top bit.
TEST(Text, CountByteAtEveryEdge) {
  for (const size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{255 * 16 - 1},
                              size_t{255 * 16}, size_t{255 * 16 + 1}, size_t{255 * 16 * 2 + 33}}) {
    std::string text(length, '\x8A');
    size_t expected = 0;
    for (size_t i = 0; i < length; i += 3) {
      text[i] = '\n';
      ++expected;
    }
    if (length > 0 && text.back() != '\n') {
      text.back() = '\n';
      ++expected;
    }
    EXPECT_EQ(count_byte(text, '\n'), expected) << length;
    EXPECT_EQ(count_byte(text, '\0'), 0u) << length;
    EXPECT_EQ(count_byte(std::string(length, '\0'), '\0'), length);
  }
}

}  // namespace
}  // namespace velna
