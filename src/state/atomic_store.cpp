#include "state/atomic_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "state/app_state.hpp"
#include "state/data_dirs.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Process-wide write number; together with the process id it makes every
// temp name unique.
std::atomic<std::uint64_t> write_counter{0};
// The same for documents' temp files, so that the stores' numbering stays
// their own.
std::atomic<std::uint64_t> document_write_counter{0};

// A temp name taken by someone else (say a crashed process that had our pid)
// is skipped; this many taken names in a row means something else is wrong.
constexpr int kMaxTakenTempNames = 1000;

struct RetryPlan {
  int attempts;
  std::chrono::milliseconds delay;
};

RetryPlan plan_for(WriteMode mode) {
  return mode == WriteMode::Patient ? RetryPlan{20, std::chrono::milliseconds(500)}
                                    : RetryPlan{3, std::chrono::milliseconds(100)};
}

std::string temp_write_error(int err) { return fmt::format("Failed to write temp file: {}", os_error_text(err)); }


// Age of a last-write time; none when it lies in the future.
std::optional<std::chrono::nanoseconds> age_of(const timespec& mtime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto to_ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto age = to_ns(now) - to_ns(mtime);
  if (age < std::chrono::nanoseconds::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(age);
}

std::string name_text(const fs::path& name) {
  std::string out;
  decode_utf8_lossy(name.native(), out);
  return out;
}

}  // namespace

fs::path lock_path_for(const fs::path& file) { return fs::path(file.native() + ".lock"); }

bool lock_exists(const fs::path& file) {
  struct stat st{};
  return ::stat(lock_path_for(file).c_str(), &st) == 0;
}

Status remove_lock_entry(const fs::path& lock_path) {
  struct stat st{};
  const bool is_dir = ::stat(lock_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const int rc = is_dir ? ::rmdir(lock_path.c_str()) : ::unlink(lock_path.c_str());
  if (rc == 0 || errno == ENOENT) return {};
  return fail(fmt::format("Failed to remove stale lock {}: {}", lock_path.native(), os_error_text(errno)));
}

bool clear_stale_lock(const fs::path& file, std::chrono::nanoseconds max_age) {
  const fs::path lock = lock_path_for(file);
  struct stat st{};
  if (::stat(lock.c_str(), &st) != 0) return false;
  const auto age = age_of(st.st_mtim);
  if (!age || *age <= max_age) return false;
  print_line(fmt::format("Detected stale lock on {}, removing", lock.native()));
  if (auto removed = remove_lock_entry(lock); !removed) {
    print_line(fmt::format("Warning: {}", removed.error()));
    return false;
  }
  return true;
}

Status write_atomic(const fs::path& file, std::string_view contents, FlushGroup* later) {
  const std::string prefix = fmt::format("{}.tmp.{}.", file.native(), ::getpid());
  fs::path temp;
  int fd = -1;
  for (int taken = 0; fd < 0; ++taken) {
    temp = prefix + std::to_string(write_counter.fetch_add(1));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || taken + 1 >= kMaxTakenTempNames)) return fail(temp_write_error(errno));
  }
  // A failed write leaves its temp file; the orphan sweep removes it later.
  Status written;
  if (const int err = write_all(fd, contents); err != 0) written = fail(temp_write_error(err));
  if (written && !later && ::fsync(fd) != 0) written = fail(temp_write_error(errno));
  if (::close(fd) != 0 && written) written = fail(temp_write_error(errno));
  if (!written) return written;
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("Failed to rename temp file: {}", os_error_text(err)));
  }
  if (later) later->add_file(file);
  return {};
}

TempBeside::TempBeside(TempBeside&& other) noexcept
    : dir_fd(other.dir_fd),
      name(std::move(other.name)),
      temp_name(std::exchange(other.temp_name, std::string())),
      fd(std::move(other.fd)) {}

TempBeside::~TempBeside() {
  fd.reset();
  if (!temp_name.empty()) ::unlinkat(dir_fd, temp_name.c_str(), 0);
}

Result<TempBeside> create_temp_beside(int dir_fd, std::string name, std::optional<mode_t> keep_mode) {
  constexpr size_t kMaxNameBytes = 255;
  TempBeside temp;
  temp.dir_fd = dir_fd;
  for (int taken = 0;; ++taken) {
    const std::string suffix = fmt::format(".tmp.{}.{}", ::getpid(), document_write_counter.fetch_add(1));
    const size_t room = kMaxNameBytes - 1 - suffix.size();
    std::string candidate = "." + name.substr(0, std::min(name.size(), room)) + suffix;
    const int fd = ::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            keep_mode ? 0600 : 0666);
    if (fd >= 0) {
      temp.fd = UniqueFd(fd);
      temp.temp_name = std::move(candidate);
      break;
    }
    if (errno != EEXIST || taken + 1 >= kMaxTakenTempNames) return fail(os_error_text(errno));
  }
  temp.name = std::move(name);
  // Created private, then given the replaced document's permissions; a new
  // document gets the usual ones (the umask applies).
  if (keep_mode && ::fchmod(temp.fd.fd, *keep_mode & 07777) != 0) return fail(os_error_text(errno));
  return temp;
}

Status replace_with(TempBeside& temp, std::string_view contents) {
  if (const int err = write_all(temp.fd.fd, contents); err != 0) return fail(os_error_text(err));
  if (::fsync(temp.fd.fd) != 0) return fail(os_error_text(errno));
  const int closed = ::close(std::exchange(temp.fd.fd, -1));
  if (closed != 0) return fail(os_error_text(errno));
  if (::renameat(temp.dir_fd, temp.temp_name.c_str(), temp.dir_fd, temp.name.c_str()) != 0) {
    return fail(os_error_text(errno));
  }
  temp.temp_name.clear();
  return {};
}

Status write_with_recovery(const fs::path& file, std::string_view contents, WriteMode mode, bool* written) {
  if (written) *written = false;
  const RetryPlan plan = plan_for(mode);
  for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
    if (lock_exists(file)) clear_stale_lock(file, kStaleLockAge);
    if (!lock_exists(file)) {
      auto st = write_atomic(file, contents);
      if (st) {
        if (written) *written = true;
        return {};
      }
      if (attempt == plan.attempts) {
        if (mode == WriteMode::Patient) return st;
        print_line(fmt::format("Warning: Could not write {} after {} attempts: {}", file.native(), plan.attempts,
                               st.error()));
        return {};
      }
    }
    if (attempt < plan.attempts) std::this_thread::sleep_for(plan.delay);
  }
  if (mode == WriteMode::Patient) return fail(std::string(kLockBusyMessage));
  print_line(fmt::format("Warning: Could not write {} (locked), will retry later", file.native()));
  return {};
}

FileLockGuard::~FileLockGuard() {
  if (!lock_path.empty()) release_file_lock(*this);
}

namespace {
thread_local LockTakenHook lock_taken_hook;
}  // namespace

LockTakenHook set_lock_taken_hook(LockTakenHook hook) { return std::exchange(lock_taken_hook, std::move(hook)); }

Result<FileLockGuard> acquire_file_lock(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  fs::path lock = lock_path_for(file);
  for (;;) {
    if (lock_exists(file)) clear_stale_lock(file, kStaleLockAge);
    if (::mkdir(lock.c_str(), 0777) == 0) {
      if (lock_taken_hook) lock_taken_hook(lock);
      return FileLockGuard(std::move(lock));
    }
    if (errno != EEXIST) {
      return fail(fmt::format("Failed to acquire lock on {}: {}", file.native(), os_error_text(errno)));
    }
    if (std::chrono::steady_clock::now() - start >= kLockTimeout) {
      return fail(fmt::format("Timed out waiting for lock on {} (waited {}s)", file.native(), kLockTimeout.count()));
    }
    std::this_thread::sleep_for(kLockPollInterval);
  }
}

void release_file_lock(FileLockGuard& guard) {
  if (auto removed = remove_lock_entry(guard.lock_path); !removed) {
    print_line(fmt::format("Warning: failed to release lock {}: {}", guard.lock_path.native(), removed.error()));
  }
  guard.lock_path.clear();
}

std::vector<std::string> clean_stale_locks(const std::vector<fs::path>& files, std::chrono::nanoseconds max_age) {
  std::vector<std::string> removed;
  for (const fs::path& file : files) {
    if (clear_stale_lock(file, max_age) && file.has_filename()) removed.push_back(name_text(file.filename()));
  }
  return removed;
}

std::vector<std::string> clean_user_stale_locks() {
  const auto dir = user_data_dir();
  if (!dir) return {};
  return clean_stale_locks({*dir / "config.json", *dir / "preferences.json", *dir / "desktop_status.json"},
                           kStaleLockAge);
}

std::vector<std::string> clean_project_stale_locks(AppState& state) {
  const auto root_text = root_path_copy(state);
  if (!root_text) return {};
  const fs::path root(*root_text);
  const fs::path data = project_data_dir(root);
  return clean_stale_locks({root / ".velna_proposals.json", root / ".velna_reads.json", data / "graph_index.json",
                            data / "semantic" / "index.json"},
                           kStaleLockAge);
}

}  // namespace velna
