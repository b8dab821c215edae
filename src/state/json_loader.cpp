#include "state/json_loader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"

namespace velna {
namespace fs = std::filesystem;

bool store_file_exists(const ProjectDir& dir, std::string_view rel) {
  auto st = stat_entry(dir, rel, Links::None, false);
  return st || (st.error_code() != ENOENT && st.error_code() != ENOTDIR);
}

namespace json_loader_detail {
namespace {

// Writes the whole copy and flushes it to disk. The name must be new: an
// older backup is never overwritten. A partial copy is removed.
Status write_backup(int folder, const std::string& name, std::string_view bytes) {
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(folder, name.c_str(), 0);
    return fail(os_error_text(err));
  }
  return {};
}

}  // namespace

std::optional<LoadedText> read_store_text(const ProjectDir& dir, std::string_view rel, std::string_view display_name) {
  const auto warn = [&](const std::string& error) {
    print_line(fmt::format("Warning: Failed to read {}: {}", display_name, error));
    return std::nullopt;
  };
  auto opened = open_file(dir, rel, Links::None);
  if (!opened) return warn(opened.error());
  LoadedText out;
  struct stat st{};
  if (::fstat(opened->fd.fd, &st) == 0) out.identity = file_identity_of(st);
  auto bytes = read_all_from(opened->fd.fd);
  if (!bytes) return warn(bytes.error());
  if (!is_valid_utf8(*bytes)) return warn("stream did not contain valid UTF-8");
  out.text = std::move(*bytes);
  return out;
}

bool keep_corrupt_copy(const ProjectDir& dir, std::string_view rel, const LoadedText& loaded) {
  // The copy holds the very bytes that failed to parse, not whatever the
  // connector may have put in their place meanwhile.
  auto parent = open_parent(dir, rel, Links::None);
  Status copied = parent ? write_backup(parent->dir.fd,
                                        fmt::format("{}.corrupt.{}", parent->name,
                                                    static_cast<long long>(std::time(nullptr))),
                                        loaded.text)
                         : Status(parent.failure());
  if (!copied) {
    print_line(fmt::format("Warning: Failed to back up corrupt file: {}", copied.error()));
    return false;
  }
  return true;
}

void back_up_corrupt_store(const ProjectDir& dir, std::string_view rel, const LoadedText& loaded) {
  if (!keep_corrupt_copy(dir, rel, loaded)) return;
  auto parent = open_parent(dir, rel, Links::None);
  if (!parent) return;
  // A file replaced since it was read is someone's new save, not the corrupt
  // one: it stays.
  struct stat st{};
  if (::fstatat(parent->dir.fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      file_identity_of(st) != loaded.identity) {
    return;
  }
  if (::unlinkat(parent->dir.fd, parent->name.c_str(), 0) != 0) {
    print_line(fmt::format("Warning: Failed to remove corrupt file: {}", os_error_text(errno)));
  }
}

}  // namespace json_loader_detail
}  // namespace velna
