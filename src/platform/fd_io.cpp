/*
 * Copies bytes between descriptors and asks about entries with lstat. copy_bytes lets the kernel
 * copy and, where that is not supported, hands the rest to copy_by_reading, which writes each
 * piece through write_all. Both read at an explicit offset, so the read position of `from` does
 * not move.
 */
#include "platform/fd_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace velna {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

namespace {

int copy_by_reading(int from, off_t offset, off_t end, int to) {
  // At most 1 MiB at a time: a range of 3 MiB takes three full reads.
  std::string buffer(std::min<off_t>(end - offset, 1 << 20), '\0');
  while (offset < end) {
    const ssize_t n = ::pread(from, buffer.data(), std::min<off_t>(end - offset, buffer.size()), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    if (const int err = write_all(to, std::string_view(buffer.data(), n)); err != 0) return err;
    offset += n;
  }
  return 0;
}

}  // namespace

int copy_bytes(int from, off_t offset, off_t end, int to) {
  while (offset < end) {
    // The call moves `offset` on itself, so a fallback after a partial copy starts where the
    // kernel stopped.
    const ssize_t n = ::copy_file_range(from, &offset, to, nullptr, static_cast<size_t>(end - offset), 0);
    if (n > 0) continue;
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    // Not across these file systems, or not on this kernel: copied here.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      return copy_by_reading(from, offset, end, to);
    }
    return errno;
  }
  return 0;
}

bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_symlink_entry(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace velna
