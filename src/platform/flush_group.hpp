#pragma once
// Making many written files durable at once. A change that writes several
// files (an accepted proposal: documents, version texts, version indexes)
// collects them here unflushed and flushes them together before its next
// step depends on them. Each file still gets its own fsync, the only portable
// way to make it durable, but the flushes are issued from several threads at
// once, so the file system commits them in a few journal transactions instead
// of one transaction per file. No syncfs: that would also wait on every other
// program's data.
#include <filesystem>
#include <vector>

#include "support/result.hpp"

namespace velna {

struct FlushGroup {
  std::vector<std::filesystem::path> files;    // written files, by their final path
  std::vector<std::filesystem::path> folders;  // folders whose entries changed

  void add_file(std::filesystem::path path) { files.push_back(std::move(path)); }
  void add_folder(std::filesystem::path path) { folders.push_back(std::move(path)); }
  bool empty() const { return files.empty() && folders.empty(); }
};

// Flushes every file and folder of the group (each once), then empties it.
// A path that no longer exists is passed over (a later step of the same change
// removed or moved it). Error: "Failed to flush {}: {}" with the first path
// that failed and the system's text. Safe from any thread; the group itself
// must not be shared.
Status flush_all(FlushGroup& group);

// Flushes one file or folder (the same rules, without threads).
Status flush_path(const std::filesystem::path& path);

}  // namespace velna
