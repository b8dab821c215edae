#pragma once
// Small text helpers shared across modules.
#include <string>
#include <string_view>

namespace velna {

// Removes white space at both ends (every Unicode White_Space character).
std::string trim_unicode_whitespace(std::string_view s);

}  // namespace velna
