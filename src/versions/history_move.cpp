// Carrying version history along with a renamed or moved file.
#include "versions/history_move.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/project_dir.hpp"
#include "state/data_dirs.hpp"
#include "versions/content_store.hpp"
#include "versions/folder_flush.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Whether two version folders are one folder on disk (the same path, or one
// that differs only in letter case on a file system that ignores case).
bool same_folder(const fs::path& root, const std::string& a, const std::string& b) {
  auto dir = open_project_dir(root);
  if (!dir) return false;
  auto first = stat_entry(*dir, a, Links::None, false);
  auto second = stat_entry(*dir, b, Links::None, false);
  return first && second && S_ISDIR(first->st_mode) && first->st_dev == second->st_dev &&
         first->st_ino == second->st_ino;
}

}  // namespace

Result<std::size_t> rename_version_history(const fs::path& root, const std::string& old_path,
                                           const std::string& new_path) {
  // Both indexes change together: no other change of the store in between.
  auto lock = lock_version_store(root);
  if (!lock) return lock.failure();
  auto old_index = load_version_index(root, old_path);
  if (!old_index) return old_index.failure();
  auto& moved = old_index->versions;
  if (moved.empty()) return std::size_t{0};
  for (auto& v : moved) v.file_path = new_path;
  const std::size_t count = moved.size();

  auto old_dir = version_dir_rel(old_path);
  auto new_dir = version_dir_rel(new_path);
  if (!old_dir) return old_dir.failure();
  if (!new_dir) return new_dir.failure();
  if (same_folder(root, *old_dir, *new_dir)) {
    // The same folder: rewrite in place, then give the folder its new name.
    if (auto saved = save_version_index(root, old_path, *old_index); !saved) return saved.failure();
    if (*old_dir != *new_dir) {
      auto dir = open_project_dir(root);
      auto renamed = dir ? rename_entry(*dir, *old_dir, *new_dir, Links::None, true) : Status(dir.failure());
      if (!renamed) return fail(fmt::format("Failed to rename version directory: {}", renamed.error()));
      if (auto flushed = flush_project_folders(*dir, {versions_dir_rel()}); !flushed) return flushed.failure();
    }
    return count;
  }

  auto new_index = load_version_index(root, new_path);
  if (!new_index) return new_index.failure();
  auto& merged = new_index->versions;
  // A record already there unchanged was carried by an earlier move of the
  // same history that a crash cut short before the old folder went: it is
  // not added twice.
  std::erase_if(moved, [&](const FileVersion& v) { return std::find(merged.begin(), merged.end(), v) != merged.end(); });
  merged.insert(merged.end(), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
  // The rest of the subsystem takes the first record as the newest, so the
  // merged history is put newest first; records of equal time keep their order.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const FileVersion& a, const FileVersion& b) { return a.timestamp > b.timestamp; });
  // The new index's name and the old folder's removal are flushed once,
  // together, before the answer.
  FlushGroup folders;
  if (auto saved = save_version_index(root, new_path, *new_index, &folders); !saved) return saved.failure();
  if (auto removed = delete_version_dir(root, old_path); !removed) return removed.failure();
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  add_project_folders(*dir, {versions_dir_rel()}, folders);
  if (auto flushed = flush_all(folders); !flushed) return flushed.failure();
  return count;
}

}  // namespace velna
