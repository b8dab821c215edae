#pragma once
// Small text helpers shared across modules.
#include <string>
#include <string_view>

namespace velna {

bool is_valid_utf8(std::string_view s);
// Removes white space at both ends (every Unicode White_Space character).
std::string trim_unicode_whitespace(std::string_view s);
// The operating system's text for an errno value.
std::string os_error_text(int err);

}  // namespace velna
