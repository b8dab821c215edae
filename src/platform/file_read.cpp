/*
 * Reads files through descriptors and takes their identity from their status. read_utf8_file
 * checks what read_whole_file returns, and that one takes identity and bytes from the same
 * descriptor, so both belong to one file even when the path is given to another meanwhile. The
 * bytes come from the loop in read_all_into, which starts at the descriptor's current position.
 */
#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"

namespace velna {
// The time is one count of nanoseconds: 2 s and 5 ns give 2,000,000,005.
FileIdentity file_identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

Result<std::string> read_all_from(int fd) {
  std::string bytes;
  if (auto st = read_all_into(fd, bytes); !st) return st.failure();
  return bytes;
}

bool reads_exactly(int fd, std::string_view expected) {
  static thread_local char chunk[size_t{64} << 10];
  size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A file that ends early has matched so far, so the length decides.
    if (n == 0) return at == expected.size();
    const auto got = static_cast<size_t>(n);
    // The length is checked first, so memcmp stays inside `expected`: with 8 of 10 bytes matched,
    // a read of 3 is more than the 2 left and answers false. `at` never passes the size, so the
    // subtraction cannot wrap.
    if (got > expected.size() - at || std::memcmp(chunk, expected.data() + at, got) != 0) return false;
    at += got;
  }
}

Status read_all_into(int fd, std::string& bytes) {
  size_t capacity = 65536;
  struct stat st{};
  // One more byte than the size, so that the end is seen without growing.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) capacity = static_cast<size_t>(st.st_size) + 1;
  bytes.resize(capacity);
  size_t length = 0;
  for (;;) {
    // Reached when the file has grown since fstat or is not a regular one: 65,536 becomes 131,072.
    // The room is at least 1 even for an empty file, so doubling always adds some.
    if (length == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + length, bytes.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `bytes` keeps its working size here, unused tail included, so its content means nothing
      // after a failure.
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  bytes.resize(length);
  return {};
}

Result<FileContents> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  FileContents out;
  struct stat st{};
  // Taken before the read, so that a write during it that changes size or time shows as a
  // difference from a later file_identity.
  if (::fstat(fd, &st) == 0) out.identity = file_identity_of(st);
  auto bytes = read_all_from(fd);
  ::close(fd);
  if (!bytes) return bytes.failure();
  out.bytes = std::move(*bytes);
  return out;
}

Result<FileContents> read_utf8_file(const std::filesystem::path& path) {
  auto contents = read_whole_file(path);
  if (!contents) return contents;
  if (!is_valid_utf8(contents->bytes)) return fail("stream did not contain valid UTF-8");
  return contents;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_identity_of(st);
}

}  // namespace velna
