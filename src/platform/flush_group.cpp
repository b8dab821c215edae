// Flushing a group of files from a few threads at once.
#include "platform/flush_group.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/open_file_limit.hpp"
#include "support/parallel_for.hpp"

namespace velna {
namespace {

// Enough flushes in flight for the journal to merge them; more threads only
// contend.
constexpr size_t kMaxFlushThreads = 16;
// Descriptors one group holds before it is flushed early: enough that an
// accept of 100 files (a file, its folder, a version text, an index and its
// folder each) is flushed in one step.
constexpr size_t kMaxHeld = 512;
// The share of the open-file limit all groups together may hold, and its
// bounds: below the floor the limit is not even asked (any limit a program
// can run at leaves that many), above the ceiling a flush gains nothing.
constexpr size_t kLimitShare = 4;
constexpr size_t kMinHeldTotal = 16;
constexpr size_t kMaxHeldTotal = 4096;
// Descriptors worth a thread when their writing-out is started.
constexpr size_t kStartsPerThread = 16;

std::atomic<size_t> held_total{0};

bool room_for_one_more() {
  const size_t held = held_total.load(std::memory_order_relaxed);
  if (held < kMinHeldTotal) return true;
  return held < std::clamp(open_file_soft_limit() / kLimitShare, kMinHeldTotal, kMaxHeldTotal);
}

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

Failure flush_failure(int err) { return Failure{fmt::format("Failed to flush: {}", os_error_text(err)), err}; }

// Flushes the group now, keeping the first error for flush_all.
void flush_early(FlushGroup& group) {
  if (auto st = flush_all(group); !st && !group.early_failure) group.early_failure = st.failure();
}

}  // namespace

HeldFd::HeldFd(UniqueFd taken) : fd(std::move(taken)) {
  if (fd.valid()) held_total.fetch_add(1, std::memory_order_relaxed);
}

HeldFd& HeldFd::operator=(HeldFd&& other) noexcept {
  if (this != &other) {
    if (fd.valid()) held_total.fetch_sub(1, std::memory_order_relaxed);
    fd = std::move(other.fd);
  }
  return *this;
}

HeldFd::~HeldFd() {
  if (fd.valid()) held_total.fetch_sub(1, std::memory_order_relaxed);
}

void FlushGroup::add(UniqueFd fd) {
  if (!fd.valid()) return;
  std::optional<std::pair<dev_t, ino_t>> id;
  if (struct stat st{}; ::fstat(fd.fd, &st) == 0) id = std::pair{st.st_dev, st.st_ino};
  if (id && held_ids.contains(*id)) return;
  if (!room_for_one_more()) {
    if (!open.empty()) flush_early(*this);
    if (!room_for_one_more()) {
      // Other groups hold the share: this file is made durable now and
      // closed, which is all a later flush would have done.
      if (const int err = flush_one(fd.fd); err != 0 && !early_failure) early_failure = flush_failure(err);
      return;
    }
  }
  if (id) held_ids.insert(*id);
  open.emplace_back(std::move(fd));
  if (open.size() >= kMaxHeld) flush_early(*this);
}

void FlushGroup::add_copy(int fd) {
  if (fd >= 0) add(UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
}

void FlushGroup::add_folder(int dir_fd) {
  UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (!early_failure) early_failure = flush_failure(errno);
    return;
  }
  add(std::move(folder));
}

void FlushGroup::take_all(FlushGroup& other) {
  if (other.early_failure && !early_failure) early_failure = std::exchange(other.early_failure, std::nullopt);
  // Moved, not added again: they are counted already.
  held_ids.merge(other.held_ids);
  other.held_ids.clear();
  for (auto& held : std::exchange(other.open, {})) {
    open.push_back(std::move(held));
    if (open.size() >= kMaxHeld) flush_early(*this);
  }
}

Status flush_all(FlushGroup& group) {
  std::vector<HeldFd> held = std::exchange(group.open, {});
  group.held_ids.clear();
  // Every file's writing-out starts first, side by side and without waiting:
  // the device gets the whole group's data in one stream, and each flush
  // below mostly waits for what is already on its way.
  std::vector<std::optional<std::pair<dev_t, ino_t>>> ids(held.size());
  parallel_for(held.size(), static_cast<unsigned>(kMaxFlushThreads), kStartsPerThread, [&](size_t i) {
    struct stat st{};
    if (::fstat(held[i].fd.fd, &st) != 0) return;
    ids[i] = std::pair{st.st_dev, st.st_ino};
    if (S_ISREG(st.st_mode)) (void)::sync_file_range(held[i].fd.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  });
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<int> fds;
  for (size_t i = 0; i < held.size(); ++i) {
    if (ids[i] && !seen.insert(*ids[i]).second) continue;
    fds.push_back(held[i].fd.fd);
  }
  const int err = flush_descriptors(fds);
  held.clear();  // closed once flushed
  if (err != 0) return flush_failure(err);
  if (group.early_failure) return std::exchange(group.early_failure, std::nullopt).value();
  return {};
}

Status flush_folder(int dir_fd) {
  UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return flush_failure(errno);
  if (const int err = flush_one(folder.fd); err != 0) return flush_failure(err);
  return {};
}

size_t flush_groups_held() { return held_total.load(std::memory_order_relaxed); }

}  // namespace velna
