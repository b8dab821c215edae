// Store files written in parts, and flushing the folders whose entries a
// command changed.
#include "versions/folder_flush.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>

#include "platform/open_file_limit.hpp"

namespace velna {
namespace fs = std::filesystem;

namespace {

// Files of one part: an eighth of the open-file limit (two descriptors a
// file, beside what flush groups and walkers hold), within these bounds.
constexpr size_t kMinPart = 8;
constexpr size_t kMaxPart = 128;

size_t part_size() { return std::clamp<size_t>(open_file_soft_limit() / 8, kMinPart, kMaxPart); }

}  // namespace

Status write_store_files(const ProjectDir& dir, const std::vector<StoreFileWrite>& files, size_t* failed,
                         FlushGroup* alongside, FlushGroup* folders_later) {
  const size_t part = part_size();
  if (files.size() <= part) return write_atomic_together(dir, files, failed, alongside, folders_later);
  for (size_t first = 0; first < files.size(); first += part) {
    const auto begin = files.begin() + static_cast<std::ptrdiff_t>(first);
    const std::vector<StoreFileWrite> some(begin, begin + static_cast<std::ptrdiff_t>(std::min(part, files.size() - first)));
    size_t at = 0;
    if (auto written = write_atomic_together(dir, some, &at, first == 0 ? alongside : nullptr, folders_later);
        !written) {
      if (failed) *failed = first + at;
      return written;
    }
  }
  return {};
}

std::string folder_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

void add_project_folders(const ProjectDir& dir, const std::set<std::string>& folders, FlushGroup& group) {
  for (const auto& folder : folders) {
    if (auto opened = open_folder(dir, folder, Links::Inside)) group.add(std::move(opened->fd));
  }
}

Status flush_project_folders(const ProjectDir& dir, const std::set<std::string>& folders) {
  FlushGroup group;
  add_project_folders(dir, folders, group);
  return flush_all(group);
}

Status flush_project_folders(const fs::path& root, const std::set<std::string>& folders) {
  auto dir = open_project_dir(root);
  if (!dir) return dir.failure();
  return flush_project_folders(*dir, folders);
}

}  // namespace velna
