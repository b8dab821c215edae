// Initialising libgit2 once for the buffer-only calls of the sync merge.
#include "sync/git_library.hpp"

#include <git2.h>

#include <mutex>

namespace velna {

void ensure_git_library() {
  static std::once_flag once;
  // Never shut down: other threads may still be merging at exit, and the
  // library holds nothing that must be released.
  std::call_once(once, [] { git_libgit2_init(); });
}

}  // namespace velna
