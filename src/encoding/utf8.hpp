#pragma once
// Strict UTF-8 checking (no overlong forms, no surrogates, nothing above
// U+10FFFF) and the lossy decoding that replaces each maximal invalid part by
// U+FFFD, as the WHATWG Encoding Standard's UTF-8 decoder does.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velna {

struct Utf8Error {
  size_t valid_up_to = 0;
  // Length of the invalid sequence; none when the input ends inside a sequence.
  std::optional<size_t> error_len;
};

// The first error, or none when the whole text is valid.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
// Whether the whole text is valid: the same answer as find_utf8_error, found
// faster on long texts.
bool is_valid_utf8(std::string_view bytes);

// "invalid utf-8 sequence of 1 bytes from index 5" or
// "incomplete utf-8 byte sequence from index 5".
std::string utf8_error_text(const Utf8Error& error);

void append_utf8(std::string& out, char32_t code_point);

// The index of the first non-ASCII byte at or after i (the end when none).
size_t skip_ascii(std::string_view s, size_t i);

// Appends the decoded text to out; returns true when something was replaced.
bool decode_utf8_lossy(std::string_view bytes, std::string& out);

}  // namespace velna
