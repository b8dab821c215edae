// Flushing a group of files from a few threads at once.
#include "platform/flush_group.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/unique_fd.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Enough flushes in flight for the journal to merge them; more threads only
// contend.
constexpr size_t kMaxFlushThreads = 16;

// 0, or the errno value of the failed open or flush.
int flush_one(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return errno == ENOENT ? 0 : errno;
  while (::fsync(fd.fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Every distinct path, files first.
std::vector<fs::path> distinct_paths(const FlushGroup& group) {
  std::vector<fs::path> paths;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&group.files, &group.folders}) {
    for (const auto& p : *list) {
      if (seen.insert(p.native()).second) paths.push_back(p);
    }
  }
  return paths;
}

}  // namespace

Status flush_path(const fs::path& path) {
  if (const int err = flush_one(path); err != 0) {
    return fail(fmt::format("Failed to flush {}: {}", path.native(), os_error_text(err)));
  }
  return {};
}

Status flush_all(FlushGroup& group) {
  const std::vector<fs::path> paths = distinct_paths(group);
  group.files.clear();
  group.folders.clear();
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::optional<size_t> failed;
  int failed_errno = 0;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < paths.size(); i = next.fetch_add(1)) {
      if (const int err = flush_one(paths[i]); err != 0) {
        std::lock_guard lock(error_mutex);
        if (!failed || i < *failed) {
          failed = i;
          failed_errno = err;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min(kMaxFlushThreads, paths.size()) - (paths.empty() ? 0 : 1);
  for (size_t t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread does the rest
    }
  }
  work();
  for (auto& t : threads) t.join();
  if (failed) return fail(fmt::format("Failed to flush {}: {}", paths[*failed].native(), os_error_text(failed_errno)));
  return {};
}

}  // namespace velna
