// Full Unicode lower case, the same for every locale.
#include <gtest/gtest.h>

#include "encoding/case_map.hpp"

namespace velna {
namespace {

TEST(CaseMap, FullLowerCase) {
  EXPECT_EQ(lowercase_full("Hello WORLD 123"), "hello world 123");
  EXPECT_EQ(lowercase_full("ÉCOLE Ärger"), "école ärger");
  EXPECT_EQ(lowercase_full("İ"), "i\xCC\x87");         // one character becomes two
  EXPECT_EQ(lowercase_full("ΟΔΟΣ ΟΔΟΣ."), "οδος οδος.");  // final sigma
  EXPECT_EQ(lowercase_full("ΑΣa ΑΣ'Α ΑΣ.\nΑΣ"), "ασa ασ'α ας.\nας");  // the context ends at white space only
  EXPECT_EQ(lowercase_full("plain ASCII then Ünïcödé WORDS"), "plain ascii then ünïcödé words");
  EXPECT_EQ(lowercase_full("I"), "i");                  // no Turkish rule
  EXPECT_EQ(lowercase_full("\xFF" "ABC"), "\xFF" "abc");  // invalid bytes kept
  std::string out = "x";
  append_lowercase_full("Ü", out);
  EXPECT_EQ(out, "xü");
}

}  // namespace
}  // namespace velna
