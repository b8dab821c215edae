// Replacing a document by exchange, checked against the file that was read.
#include "state/document_swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <optional>

#include <fmt/format.h>

#include "platform/checked_exchange.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"

namespace velna {
namespace {

// Records a file's identity, mode and bytes as a base, and later puts new text at a name only if
// that base still stands there. When the base holds a file, the new text goes into a temp file,
// and the exchange is given a callback that compares an entry with the base. When nothing was
// read, the temp file is only placed at a free name. On the replacing path the folder flush comes
// last, done at once or left to the caller's group.
Failure swap_write_failure(int err) { return fail(fmt::format("Failed to write file: {}", os_error_text(err)), err); }

// Whether the entry `name` is the base's file holding the base's bytes.
bool is_base_file(int dir_fd, const char* name, const DocumentBase& base) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW makes a link
  // fail to open, so neither passes for the base.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Identity and size are compared before any byte is read. An overwrite in place from "abc" to
  // "abd" gets past this test and is caught by the byte comparison after it.
  if (st.st_dev != base.device || st.st_ino != base.inode || static_cast<size_t>(st.st_size) != base.bytes.size()) {
    return false;
  }
  return reads_exactly(fd.fd, base.bytes);
}

bool swap_entry_missing(int dir_fd, const char* name) {
  struct stat st{};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

Status settle_swapped_folder(int dir_fd, FlushGroup* later) {
  if (later) {
    later->add_folder(dir_fd);
    return {};
  }
  if (auto flushed = flush_folder(dir_fd); !flushed) {
    return fail(fmt::format("Failed to write file: {}", flushed.error()), flushed.error_code());
  }
  return {};
}

}  // namespace

Result<DocumentBase> read_document_base(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno), errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ENOTSUP);
  DocumentBase base;
  base.present = true;
  base.device = st.st_dev;
  base.inode = st.st_ino;
  base.mode = st.st_mode;
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error_text(errno), errno);
  auto bytes = read_all_from(fd);
  if (!bytes) return bytes.failure();
  base.bytes = std::move(*bytes);
  return base;
}

Result<DocumentBase> read_document_base_at(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    // A missing name is a successful answer with `present` false, which later selects the
    // create-only path.
    if (errno == ENOENT) return DocumentBase{};
    if (errno == ELOOP) return fail("not a regular file", ENOTSUP);
    return fail(os_error_text(errno), errno);
  }
  return read_document_base(fd.fd);
}

Result<Swapped> replace_document_if_unchanged(int dir_fd, const std::string& name, std::string_view content,
                                              const DocumentBase& base, FlushGroup* later, UniqueFd* replaced) {
  auto temp = create_temp_beside(dir_fd, name, base.present ? std::optional<mode_t>(base.mode) : std::nullopt,
                                 TempStyle::Document);
  if (!temp) return fail(fmt::format("Failed to write file: {}", temp.error()), temp.error_code());
  if (!base.present) {
    // Nothing was read: the new file takes the name only while it is free.
    if (auto placed = place_new_with(*temp, content, later); !placed) {
      if (placed.error_code() == EEXIST) return Swapped::Gone;
      return fail(fmt::format("Failed to write file: {}", placed.error()), placed.error_code());
    }
    return Swapped::Written;
  }
  if (const int err = write_all(temp->fd.fd, content); err != 0) return swap_write_failure(err);
  // The text must be on disk before the exchange, or a power cut could leave the name on a file
  // whose content was never stored.
  if (::fsync(temp->fd.fd) != 0) return swap_write_failure(errno);
  temp->fd.reset();
  auto exchanged = exchange_if_expected(dir_fd, temp->temp_name, dir_fd, name,
                                        [&](int at, const char* entry) { return is_base_file(at, entry, base); });
  if (!exchanged) {
    if (exchanged.error_code() == ENOENT) return Swapped::Gone;
    return swap_write_failure(exchanged.error_code());
  }
  switch (*exchanged) {
    case Exchanged::ChangedMeanwhile:
      // A fresh look at the name separates a document that is missing by now from one that was
      // altered.
      return swap_entry_missing(dir_fd, name.c_str()) ? Swapped::Gone : Swapped::Changed;
    case Exchanged::Stranded: {
      // Copied first, since the message still needs the name after it is cleared.
      const std::string kept = temp->temp_name;
      temp->temp_name.clear();  // another program's text: never removed
      return fail(fmt::format("Failed to write file: it changed meanwhile and its new text is at {}", kept));
    }
    case Exchanged::Placed:
      // The text read, which the writer kept where it wanted it first (gone
      // already where the file system could only rename over it).
      if (replaced) {
        *replaced = UniqueFd(::openat(dir_fd, temp->temp_name.c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      }
      (void)::unlinkat(dir_fd, temp->temp_name.c_str(), 0);
      break;
  }
  temp->temp_name.clear();
  // A failure here is reported although the name already holds the new text, so an error does not
  // prove that the old document is still there.
  if (auto settled = settle_swapped_folder(dir_fd, later); !settled) return settled.failure();
  return Swapped::Written;
}

}  // namespace velna
