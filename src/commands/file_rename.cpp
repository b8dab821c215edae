// Renaming and moving a file or folder inside the project.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "commands/rename_carry_over.hpp"
#include "encoding/case_map.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {


// The last "/"-separated piece of the text (empty when it ends with "/").
std::string last_piece(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves without ever replacing what is at the target; `same_item` allows the
// one case where the target is the source under another spelling of its name
// (a change of letter case on a file system that ignores case).
Status move_path(const fs::path& from, const fs::path& to, bool same_item) {
  if (same_item) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
    return {};
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));
  // A file system without the no-replace form: test, then move.
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) return fail(os_error_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

// Whether the target names the source itself in another letter case, as a
// file system that ignores case sees it: the same entry (not a link to it,
// not another hard link under a different name) in the same folder.
bool names_same_item(const fs::path& source, const fs::path& target, const fs::path& canonical_target_parent) {
  struct stat a{}, b{};
  if (::lstat(source.c_str(), &a) != 0 || ::lstat(target.c_str(), &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  const auto source_parent = parent_of(source);
  if (!source_parent) return false;
  const auto canonical_source_parent = canonical_path(*source_parent);
  if (!canonical_source_parent || *canonical_source_parent != canonical_target_parent) return false;
  const std::string source_name = source.filename().native();
  const std::string target_name = target.filename().native();
  if (lowercase_full(source_name) != lowercase_full(target_name)) return false;
  // On a file system that tells case apart, a second entry of that exact name
  // is another hard link, not the source.
  if (source_name == target_name) return true;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(canonical_target_parent.c_str()), &::closedir);
  if (!dir) return false;
  while (const dirent* d = ::readdir(dir.get())) {
    if (target_name == d->d_name) return false;
  }
  return true;
}

}  // namespace

Status rename_item(AppState& state, const std::string& old_path, const std::string& new_path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_structural_path(old_path); !st) return st;
  if (auto st = check_structural_path(new_path); !st) return st;
  const fs::path source = join_project_path(*root, old_path);
  const fs::path target = join_project_path(*root, new_path);

  if (is_symlink_entry(source)) return fail(std::string(kSymlinksNotAllowed));
  const auto target_parent = parent_of(target);
  if (!target_parent) return fail("Invalid target path");
  if (is_symlink_entry(*target_parent)) return fail(std::string(kSymlinksNotAllowed));
  auto canonical_source = canonical_path(source);
  if (!canonical_source) return fail(fmt::format("Invalid source path: {}", canonical_source.error()));
  auto canonical_parent = canonical_path(*target_parent);
  if (!canonical_parent) return fail(fmt::format("Invalid target parent: {}", canonical_parent.error()));
  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  const auto source_inside = relative_below(*canonical_root, *canonical_source);
  const auto parent_inside = relative_below(*canonical_root, *canonical_parent);
  if (!source_inside || !parent_inside) return fail(std::string(kPathEscapeDetected));
  if (source_inside->empty()) return fail("Cannot rename or move the project folder itself");
  if (names_app_file(*source_inside) || names_app_file(*parent_inside) || names_app_file(target.filename())) {
    return fail(std::string(kAppFilesRefused));
  }

  bool same_item = false;
  if (path_metadata_ok(target)) {
    same_item = names_same_item(source, target, *canonical_parent);
    if (!same_item) return fail(fmt::format("A file or folder named '{}' already exists", last_piece(new_path)));
  }

  std::error_code ec;
  const bool is_folder = fs::is_directory(source, ec);
  // The records follow the texts exactly, so both must name the item plainly:
  // "a.md" to "a.md/" would move nothing and re-key everything.
  if (auto st = check_item_spelling(old_path, is_folder); !st) return st;
  if (auto st = check_item_spelling(new_path, is_folder); !st) return st;
  if (source == target) return {};  // nothing moves, so no record does
  const RenameMove move{*root, old_path, new_path, is_folder, {}};
  const RenameJournal journal = note_rename(move);
  if (auto st = move_path(source, target, same_item); !st) return fail(fmt::format("Failed to rename: {}", st.error()));
  carry_over_rename(state, move);
  return {};
}

}  // namespace velna
