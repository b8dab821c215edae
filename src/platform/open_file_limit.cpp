// Raising and reading the limit of open files.
#include "platform/open_file_limit.hpp"

#include <sys/resource.h>

#include <limits>

namespace velna {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // rlim_max goes back unchanged, and an unprivileged process may raise rlim_cur up to it: 1,024
  // with a hard limit of 4,096 becomes 4,096.
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t open_file_soft_limit() {
  rlimit limit{};
  // Callers should not add to the maximum returned here; it would wrap.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace velna
