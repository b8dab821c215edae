// Carrying version history along with a renamed or moved file.
#include "versions/history_move.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> canonical_if_present(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

Result<std::size_t> rename_version_history(const fs::path& root, const std::string& old_path,
                                           const std::string& new_path) {
  auto old_index = load_version_index(root, old_path);
  if (!old_index) return old_index.failure();
  auto& moved = old_index->versions;
  if (moved.empty()) return std::size_t{0};
  for (auto& v : moved) v.file_path = new_path;
  const std::size_t count = moved.size();

  auto old_dir = version_dir_path(root, old_path);
  auto new_dir = version_dir_path(root, new_path);
  if (!new_dir) return new_dir.failure();
  const auto old_canonical = canonical_if_present(*old_dir);
  const auto new_canonical = canonical_if_present(*new_dir);
  if (old_canonical && new_canonical && *old_canonical == *new_canonical) {
    // The same folder (the same path, or a case-only change on a file system
    // that ignores case): rewrite in place, then give the folder its new name.
    if (auto saved = save_version_index(root, old_path, *old_index); !saved) return saved.failure();
    if (*old_dir != *new_dir) {
      std::error_code ec;
      fs::rename(*old_dir, *new_dir, ec);
      if (ec) return fail(fmt::format("Failed to rename version directory: {}", os_error_text(ec)));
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
  if (auto saved = save_version_index(root, new_path, *new_index); !saved) return saved.failure();
  if (auto removed = delete_version_dir(root, old_path); !removed) return removed.failure();
  return count;
}

}  // namespace velna
