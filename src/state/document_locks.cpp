// Locking several documents in one order.
#include "state/document_locks.hpp"

#include <algorithm>

namespace velna {

// Turns the path list into a sorted, duplicate-free prefix and locks its entries one by one,
// moving each lock into the returned vector.
Result<std::vector<DocumentLock>> lock_documents(const ProjectDir& dir, std::vector<std::string> paths,
                                                 size_t most) {
  std::sort(paths.begin(), paths.end());
  // std::unique drops only adjacent repeats, so it relies on the sort: b, a, b becomes a, b.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (paths.size() > most) paths.resize(most);
  std::vector<DocumentLock> held;
  held.reserve(paths.size());
  for (const auto& path : paths) {
    auto parent = open_parent(dir, path, Links::Inside);
    if (!parent) continue;
    auto locked = lock_document(parent->dir.fd, parent->name, shown_path(dir, path).native());
    if (!locked) return locked.failure();
    held.push_back(std::move(*locked));
  }
  return held;
}

}  // namespace velna
