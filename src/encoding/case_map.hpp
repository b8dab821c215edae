#pragma once
// Full Unicode lower-casing of UTF-8 text (one character may become several,
// and a final capital sigma becomes "ς"), independent of the user's locale.
#include <string>
#include <string_view>

namespace velna {

// The lower-cased text; ASCII text takes a fast path. Invalid UTF-8 is
// lower-cased where it can be and otherwise kept as it is.
std::string lowercase_full(std::string_view text);

// Appends the lower-cased text to out (reusing out's storage).
void append_lowercase_full(std::string_view text, std::string& out);

}  // namespace velna
