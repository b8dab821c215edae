#pragma once
// Small text helpers shared across modules.
#include <string>
#include <string_view>

namespace velna {

// The value of a hexadecimal digit, or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Removes white space at both ends (every Unicode White_Space character).
std::string trim_unicode_whitespace(std::string_view s);

}  // namespace velna
