// Renaming and moving a file or folder inside the project.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "commands/rename_carry_over.hpp"
#include "encoding/case_map.hpp"
#include "platform/error_text.hpp"
#include "platform/project_dir.hpp"
#include "proposals/proposals_file.hpp"
#include "state/atomic_store.hpp"
#include "state/document_lock.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRenameProposalsBusy =
    "Cannot move {}: the assistant's proposals that name it could not be updated ({}). Nothing was moved";

// The last "/"-separated piece of the text (empty when it ends with "/").
std::string last_piece(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the target names the source itself in another letter case, as a
// file system that ignores case sees it: the same entry (not a link to it,
// not another hard link under a different name) in the same folder, each
// asked in its folder as opened beneath the root.
bool names_same_item(const Parent& source, const Parent& target) {
  struct stat a{}, b{}, da{}, db{};
  if (::fstatat(source.dir.fd, source.name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(target.dir.fd, target.name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  if (::fstat(source.dir.fd, &da) != 0 || ::fstat(target.dir.fd, &db) != 0) return false;
  if (da.st_dev != db.st_dev || da.st_ino != db.st_ino) return false;
  if (lowercase_full(source.name) != lowercase_full(target.name)) return false;
  // On a file system that tells case apart, a second entry of that exact name
  // is another hard link, not the source.
  if (source.name == target.name) return true;
  auto entries = list_open_folder(target.dir.fd);
  if (!entries) return false;
  return std::none_of(entries->begin(), entries->end(), [&](const FolderEntry& e) { return e.name == target.name; });
}

// The refusal of a target folder that a link takes out of the project,
// worded as the checks of the path text would: a folder that does not exist
// anywhere is named as missing (only asked about, never opened).
std::string escape_refusal(const fs::path& root, const std::string& parent) {
  auto canonical = canonical_path(join_project_path(root, parent));
  if (!canonical) return fmt::format("Invalid target parent: {}", canonical.error());
  return std::string(kPathEscapeDetected);
}

}  // namespace

Status rename_item(AppState& state, const std::string& old_path, const std::string& new_path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_structural_path(old_path); !st) return st;
  if (auto st = check_structural_path(new_path); !st) return st;
  const auto old_below = relative_below(*root, join_project_path(*root, old_path));
  const auto new_below = relative_below(*root, join_project_path(*root, new_path));
  if (!old_below || old_below->empty()) return fail("Cannot rename or move the project folder itself");
  if (!new_below || new_below->empty()) return fail("Invalid target path");
  const std::string from = old_below->native();
  const std::string to = new_below->native();
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));

  // Both ends are resolved beneath the root; the move is made between the
  // two folders as opened, so a folder swapped for a link meanwhile cannot
  // take it elsewhere.
  auto source = open_parent(*dir, from, Links::Inside);
  if (!source) {
    if (source.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
    return fail(fmt::format("Invalid source path: {}", source.error()));
  }
  struct stat source_st{};
  if (::fstatat(source->dir.fd, source->name.c_str(), &source_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(fmt::format("Invalid source path: {}", os_error_text(errno)));
  }
  if (S_ISLNK(source_st.st_mode)) return fail(std::string(kSymlinksNotAllowed));
  if (const std::string parent = parent_folder_of(to); !parent.empty()) {
    auto entry = stat_entry(*dir, parent, Links::Inside, false);
    if (entry && S_ISLNK(entry->st_mode)) return fail(std::string(kSymlinksNotAllowed));
  }
  auto target = open_parent(*dir, to, Links::Inside);
  if (!target) {
    if (target.error_code() == EXDEV) return fail(escape_refusal(*root, parent_folder_of(to)));
    return fail(fmt::format("Invalid target parent: {}", target.error()));
  }
  if (names_app_file(source->path) || names_app_file(parent_folder_of(target->path)) ||
      names_app_file(fs::path(target->name))) {
    return fail(std::string(kAppFilesRefused));
  }

  bool same_item = false;
  struct stat target_st{};
  if (::fstatat(target->dir.fd, target->name.c_str(), &target_st, 0) == 0) {
    same_item = names_same_item(*source, *target);
    if (!same_item) return fail(fmt::format("A file or folder named '{}' already exists", last_piece(new_path)));
  }

  const bool is_folder = S_ISDIR(source_st.st_mode);
  // The records follow the texts exactly, so both must name the item plainly:
  // "a.md" to "a.md/" would move nothing and re-key everything.
  if (auto st = check_item_spelling(old_path, is_folder); !st) return st;
  if (auto st = check_item_spelling(new_path, is_folder); !st) return st;
  if (source->path == target->path) return {};  // nothing moves, so no record does
  RenameMove move{*root, old_path, new_path, is_folder, {}};
  const RenameJournal journal = note_rename(move);
  // The pending proposals follow the item, so their file's lock is taken
  // before anything moves and held through the carry-over (its step takes
  // it again at once): a rename whose proposals could not follow would
  // leave an accept that writes the old name again. Taken before the
  // document's lock, in the order an accept takes them.
  auto proposals_lock = acquire_file_lock(*dir, kProposalsFileName);
  if (!proposals_lock) {
    return fail(fmt::format(fmt::runtime(kRenameProposalsBusy), old_path, proposals_lock.error()));
  }
  Status flushed;
  {
    // A save of the file in progress ends first and its text moves with it;
    // one that comes after finds no note at the old name and is refused,
    // never bringing the name back. Let go before the carry-over, which may
    // rewrite other notes.
    auto locked = lock_document(source->dir.fd, source->name, shown_path(*dir, source->path).native());
    if (!locked) return locked.failure();
    // Never replaces what is at the target, but for the item itself under
    // another spelling of its name.
    const int moved = same_item ? (::renameat(source->dir.fd, source->name.c_str(), target->dir.fd,
                                              target->name.c_str()) == 0 ? 0 : errno)
                                : rename_no_replace(source->dir.fd, source->name.c_str(), target->dir.fd,
                                                    target->name.c_str());
    if (moved != 0) return fail(fmt::format("Failed to rename: {}", os_error_text(moved)));
    // Both folders before the answer: a power cut must not put the item back
    // under its old name once the rename was answered. The records follow
    // the item either way.
    flushed = flush_both_folders(source->dir.fd, target->dir.fd);
  }
  carry_over_rename(state, move);
  if (!flushed) return fail(fmt::format("Failed to rename: {}", flushed.error()));
  return {};
}

}  // namespace velna
