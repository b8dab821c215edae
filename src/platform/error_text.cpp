/*
 * Gives errno values and error codes one message form; the errno overload wraps its number in the
 * generic category.
 */
#include "platform/error_text.hpp"

#include <fmt/format.h>

namespace velna {

std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::generic_category()));
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace velna
