// Velna's mark on the documents it writes.
#include "commands/velna_writes.hpp"

#include <fcntl.h>
#include <sys/xattr.h>

#include <array>

#include "platform/unique_fd.hpp"
#include "state/documents.hpp"
#include "versions/content_hash.hpp"

namespace velna {

// Stores the SHA-256 hash of a document's text in an extended attribute of the file, and later
// compares that mark with the hash of the text just read.
void mark_written_by_velna(int folder_fd, const std::string& name, std::string_view content) {
  UniqueFd fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  const std::string hash = sha256_hex(content);
  (void)::fsetxattr(fd.fd, kWrittenByVelnaAttribute, hash.data(), hash.size(), 0);
}

bool written_by_velna(const ProjectDir& dir, std::string_view rel, std::string_view content) {
  auto opened = open_document(dir, rel);
  if (!opened) return false;
  std::array<char, 128> mark{};
  const ssize_t size = ::fgetxattr(opened->fd.fd, kWrittenByVelnaAttribute, mark.data(), mark.size());
  // A hex SHA-256 is 64 characters. A missing attribute, or one too long for the 128-byte buffer,
  // gives a size of -1 and so counts as not written by Velna.
  return size == 64 && std::string_view(mark.data(), 64) == sha256_hex(content);
}

}  // namespace velna
