#include "state/json_loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"

namespace velna::json_loader_detail {
namespace fs = std::filesystem;
namespace {

// Writes the whole copy and flushes it to disk. The name must be new: an
// older backup is never overwritten. A partial copy is removed.
Status write_backup(const fs::path& backup, std::string_view bytes) {
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(backup.c_str());
    return fail(os_error_text(err));
  }
  return {};
}

}  // namespace

std::optional<LoadedText> read_store_text(const fs::path& path, std::string_view display_name) {
  auto contents = read_utf8_file(path);
  if (!contents) {
    print_line(fmt::format("Warning: Failed to read {}: {}", display_name, contents.error()));
    return std::nullopt;
  }
  return LoadedText{std::move(contents->bytes), contents->identity};
}

bool keep_corrupt_copy(const fs::path& path, const LoadedText& loaded) {
  // The copy holds the very bytes that failed to parse, not whatever the
  // connector may have put in their place meanwhile.
  const fs::path backup(fmt::format("{}.corrupt.{}", path.native(), static_cast<long long>(std::time(nullptr))));
  if (auto copied = write_backup(backup, loaded.text); !copied) {
    print_line(fmt::format("Warning: Failed to back up corrupt file: {}", copied.error()));
    return false;
  }
  return true;
}

void back_up_corrupt_store(const fs::path& path, const LoadedText& loaded) {
  if (!keep_corrupt_copy(path, loaded)) return;
  // A file replaced since it was read is someone's new save, not the corrupt
  // one: it stays.
  if (file_identity(path) != loaded.identity) return;
  if (::unlink(path.c_str()) != 0) {
    print_line(fmt::format("Warning: Failed to remove corrupt file: {}", os_error_text(errno)));
  }
}

}  // namespace velna::json_loader_detail
