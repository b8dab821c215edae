// Flushing a group of files from a few threads at once.
#include "platform/flush_group.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "support/parallel_for.hpp"

namespace velna {
namespace {

// Enough flushes in flight for the journal to merge them; more threads only
// contend.
constexpr size_t kMaxFlushThreads = 16;
// Descriptors held before the group is flushed early (a large change would
// otherwise run out of them): half of the usual limit of 1,024, so that an
// accept of 100 files (a file, its folder, a version text, an index and its
// folder each) is flushed in one step.
constexpr size_t kMaxHeld = 512;
// Descriptors worth a thread when their writing-out is started.
constexpr size_t kStartsPerThread = 16;

int flush_one(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Flushes the descriptors; the first error number, or 0.
int flush_descriptors(const std::vector<int>& fds) {
  std::atomic<int> failed{0};
  parallel_for(fds.size(), static_cast<unsigned>(kMaxFlushThreads), 1, [&](size_t i) {
    if (const int err = flush_one(fds[i]); err != 0) {
      int none = 0;
      failed.compare_exchange_strong(none, err);
    }
  });
  return failed.load();
}

}  // namespace

void FlushGroup::add(UniqueFd fd) {
  if (!fd.valid()) return;
  open.push_back(std::move(fd));
  if (open.size() >= kMaxHeld) {
    if (auto st = flush_all(*this); !st && !early_failure) early_failure = st.failure();
  }
}

void FlushGroup::add_copy(int fd) {
  if (fd >= 0) add(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
}

void FlushGroup::take_all(FlushGroup& other) {
  if (other.early_failure && !early_failure) early_failure = std::exchange(other.early_failure, std::nullopt);
  for (auto& fd : std::exchange(other.open, {})) add(std::move(fd));
}

Status flush_all(FlushGroup& group) {
  std::vector<UniqueFd> held = std::exchange(group.open, {});
  // Every file's writing-out starts first, side by side and without waiting:
  // the device gets the whole group's data in one stream, and each flush
  // below mostly waits for what is already on its way.
  std::vector<std::optional<std::pair<dev_t, ino_t>>> ids(held.size());
  parallel_for(held.size(), static_cast<unsigned>(kMaxFlushThreads), kStartsPerThread, [&](size_t i) {
    struct stat st{};
    if (::fstat(held[i].fd, &st) != 0) return;
    ids[i] = std::pair{st.st_dev, st.st_ino};
    if (S_ISREG(st.st_mode)) (void)::sync_file_range(held[i].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  });
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<int> fds;
  for (size_t i = 0; i < held.size(); ++i) {
    if (ids[i] && !seen.insert(*ids[i]).second) continue;
    fds.push_back(held[i].fd);
  }
  if (const int err = flush_descriptors(fds); err != 0) return fail(fmt::format("Failed to flush: {}", os_error_text(err)), err);
  if (group.early_failure) return std::exchange(group.early_failure, std::nullopt).value();
  return {};
}

}  // namespace velna
