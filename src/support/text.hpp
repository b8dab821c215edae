#pragma once
// Small text helpers shared across modules.
#include <cstddef>
#include <cstdint>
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

// How many times `byte` occurs in `text`, sixteen bytes at a time.
size_t count_byte(std::string_view text, char byte);

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decode_utf8_at(std::string_view s, size_t i, std::uint32_t& cp);
// The Unicode White_Space property.
bool is_unicode_white_space(std::uint32_t cp);

// Removes white space at both ends (every Unicode White_Space character).
std::string trim_unicode_whitespace(std::string_view s);
// The same as a view into `s`.
std::string_view trimmed_unicode_whitespace(std::string_view s);

}  // namespace velna
