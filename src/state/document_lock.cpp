// The lock a save holds on its document from its read to its write.
#include "state/document_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "state/atomic_store.hpp"
#include "support/pause_point.hpp"

namespace velna {
namespace {

constexpr std::chrono::milliseconds kDocumentLockPoll{10};

struct HeldDocument {
  dev_t device;
  ino_t inode;
};

// The documents this thread holds, so that a write inside a save that holds
// the lock does not wait for itself.
thread_local std::vector<HeldDocument> held_documents;

bool held_here(const struct stat& st) {
  return std::any_of(held_documents.begin(), held_documents.end(),
                     [&](const HeldDocument& h) { return h.device == st.st_dev && h.inode == st.st_ino; });
}

void forget_held(dev_t device, ino_t inode) {
  auto it = std::find_if(held_documents.begin(), held_documents.end(),
                         [&](const HeldDocument& h) { return h.device == device && h.inode == inode; });
  if (it != held_documents.end()) held_documents.erase(it);
}

}  // namespace

DocumentLock::DocumentLock(DocumentLock&& other) noexcept
    : file(std::move(other.file)), device(other.device), inode(other.inode) {}

DocumentLock::~DocumentLock() {
  if (!file.valid()) return;
  forget_held(device, inode);
  // Closing the only descriptor of its open file lets go of the lock.
}

Result<DocumentLock> lock_document(int dir_fd, const std::string& name, const std::string& shown) {
  const auto start = std::chrono::steady_clock::now();
  bool told_busy = false;
  for (;;) {
    DocumentLock lock;
    // Opening neither blocks on a FIFO nor follows a link put in place.
    lock.file = UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (!lock.file.valid() || ::fstat(lock.file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return DocumentLock{};
    if (held_here(st)) return DocumentLock{};
    if (::flock(lock.file.fd, LOCK_EX | LOCK_NB) == 0) {
      // The name may lead to a newer file by now (a save replaced the one
      // locked): its lock is the one that counts.
      struct stat now{};
      if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
          now.st_ino == st.st_ino) {
        lock.device = st.st_dev;
        lock.inode = st.st_ino;
        held_documents.push_back({st.st_dev, st.st_ino});
        return lock;
      }
      continue;
    }
    // A file system without these locks saves as before.
    if (errno != EWOULDBLOCK && errno != EINTR) return DocumentLock{};
    if (!told_busy) {
      told_busy = true;
      pause_point("document-lock-busy");
    }
    if (std::chrono::steady_clock::now() - start >= kLockTimeout) {
      return fail(fmt::format("Timed out waiting for lock on {} (waited {}s)", shown, kLockTimeout.count()));
    }
    std::this_thread::sleep_for(kDocumentLockPoll);
  }
}

UniqueFd lock_file_before_placing(int dir_fd, const std::string& name) {
  UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid() || ::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return UniqueFd{};
  return file;
}

}  // namespace velna
