#pragma once
// The operating system's text for an error, in the one form every message of
// the system uses: "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace velna {

std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

}  // namespace velna
