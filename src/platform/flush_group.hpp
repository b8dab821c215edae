#pragma once
// Making many written files durable at once. A change that writes several
// files (an accepted proposal: documents, version texts, version indexes)
// collects them here unflushed and flushes them together before its next
// step depends on them. Each file still gets its own fsync, the only portable
// way to make it durable, but the flushes are issued from several threads at
// once, so the file system commits them in a few journal transactions instead
// of one transaction per file. No syncfs: that would also wait on every other
// program's data. Files are held by descriptor, never found again by path.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/unique_fd.hpp"
#include "support/result.hpp"

namespace velna {

struct FlushGroup {
  std::vector<UniqueFd> open;  // written files and folders whose entries changed
  // When too many are held, they are flushed at once (the first error is kept
  // for flush_all).
  std::optional<Failure> early_failure;

  // Takes the descriptor (a file, or a folder opened for reading).
  void add(UniqueFd fd);
  // Adds a duplicate of a descriptor the caller keeps.
  void add_copy(int fd);
  // Takes every descriptor of another group, and its early failure.
  void take_all(FlushGroup& other);
  bool empty() const { return open.empty(); }
};

// Flushes every file and folder of the group (each inode once), then
// empties it. Error: "Failed to flush: {}" with the system's text of the
// first failure. Safe from any thread; the group itself must not be shared.
Status flush_all(FlushGroup& group);

}  // namespace velna
