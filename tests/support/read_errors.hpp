#pragma once
// A table of texts that a reader must refuse, each with its exact message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velna::testing {

struct ReadErrorCase {
  std::string text;
  std::string message;
};

// `read` takes the text and returns a Result; every case must fail with its message.
template <class Read>
void expect_read_errors(Read read, const std::vector<ReadErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

}  // namespace velna::testing
