#pragma once
// Making many written files durable at once. A change that writes several
// files (an accepted proposal: documents, version texts, version indexes)
// collects them here unflushed and flushes them together before its next
// step depends on them. Each file still gets its own fsync, the only portable
// way to make it durable, but the flushes are issued from several threads at
// once, so the file system commits them in a few journal transactions instead
// of one transaction per file. No syncfs: that would also wait on every other
// program's data. Files are held by descriptor, never found again by path.
//
// The descriptors held are bounded whatever the size of the change: all the
// groups of the process together keep at most a share of the open-file limit
// in force (a quarter of it, at most 4,096). A group that would go past it
// flushes and closes what it holds first, and when other groups hold the
// share, the new file is flushed at once instead of being held.
#include <cstddef>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "support/result.hpp"

namespace velna {

// A descriptor held by a flush group, counted against the process's share
// while it is open.
struct HeldFd {
  UniqueFd fd;
  explicit HeldFd(UniqueFd taken);
  HeldFd(HeldFd&& other) noexcept = default;
  HeldFd& operator=(HeldFd&& other) noexcept;
  ~HeldFd();
};

struct FlushGroup {
  std::vector<HeldFd> open;  // written files and folders whose entries changed
  // The files and folders held, each once: a folder that many writes of a
  // change touch is held (and flushed) once.
  std::set<std::pair<dev_t, ino_t>> held_ids;
  // The first error of a flush made before flush_all (when too many were
  // held); flush_all answers it.
  std::optional<Failure> early_failure;

  // Takes the descriptor (a file, or a folder opened for reading); one of a
  // file or folder the group holds already is closed at once.
  void add(UniqueFd fd);
  // Adds a duplicate of a descriptor the caller keeps.
  void add_copy(int fd);
  // Adds a folder whose entries changed, opened again for reading from any
  // descriptor of it (one opened with O_PATH cannot be flushed itself).
  void add_folder(int dir_fd);
  // Takes every descriptor of another group, and its early failure.
  void take_all(FlushGroup& other);
  bool empty() const { return open.empty(); }
};

// Flushes every file and folder of the group (each inode once), then closes
// and empties it. Error: "Failed to flush: {}" with the system's text of the
// first failure. Safe from any thread; the group itself must not be shared.
Status flush_all(FlushGroup& group);

// Flushes one folder now (any descriptor of it, O_PATH included), so that
// the names made, moved or removed in it are durable. The error text of
// flush_all.
Status flush_folder(int dir_fd);

// How many descriptors all flush groups of the process hold now.
std::size_t flush_groups_held();

}  // namespace velna
