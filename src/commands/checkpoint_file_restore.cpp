// restore_file_from_checkpoint: one file back from a checkpoint.
#include "commands/checkpoint_file_restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/project_paths.hpp"
#include "graph/graph_open.hpp"
#include "platform/project_dir.hpp"
#include "platform/trash.hpp"
#include "proposals/checkpoint_store.hpp"
#include "state/document_lock.hpp"
#include "state/document_swap.hpp"
#include "support/pause_point.hpp"
#include "versions/folder_flush.hpp"
#include "versions/version_restore.hpp"

namespace velna {
namespace fs = std::filesystem;

Status restore_file_from_checkpoint(AppState& state, const std::string& checkpoint_id, const std::string& file_path) {
  auto checkpoint = get_checkpoint_by_id(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_relative_path(file_path); !st) return st;
  if (names_app_file(fs::path(file_path))) return fail(std::string(kAppFilesRefused));
  const auto below = relative_below(*root, join_project_path(*root, file_path));
  if (!below || below->empty()) return fail(std::string(kInvalidPathCharacters));
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  const std::string rel = below->native();

  const auto& states = (*checkpoint)->file_states;
  if (const auto it = states.find(file_path); it != states.end()) {
    // The folders are made, and the file replaced whole, beneath the root;
    // the folders whose entries changed are flushed before the answer.
    std::vector<std::string> created;
    if (const size_t slash = rel.rfind('/'); slash != std::string::npos) {
      auto made = make_folders(*dir, rel.substr(0, slash), Links::Inside, &created);
      if (!made) {
        if (made.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
        return fail(fmt::format("Failed to create directory: {}", made.error()));
      }
      if (names_app_file(made->path)) return fail(std::string(kAppFilesRefused));
    }
    auto target = open_document_target(*dir, rel);
    if (!target) {
      if (target.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
      if (target.error_code() == EACCES && target.error() == kAppFilesRefused) return target.failure();
      return fail(fmt::format("Failed to write file: {}", target.error()));
    }
    // The document's lock from keeping its text to writing the checkpoint's:
    // a save that comes in between is refused as stale, never lost.
    auto locked = lock_document(target->dir.fd, target->name, shown_path(*dir, rel).native());
    if (!locked) return locked.failure();
    // What the file holds now is kept in its history first, as a version
    // restore does: replacing it must never lose the work since the
    // checkpoint. A file that cannot be kept is left as it is.
    auto current = read_document_base_at(target->dir.fd, target->name);
    if (!current) return fail(fmt::format("Failed to read file: {}", current.error()));
    if (current->present) {
      if (auto kept = keep_text_read(*root, rel, current->bytes); !kept) return kept;
    }
    pause_point("restore-kept");
    // Replaced whole, so a failed write (a full disk) leaves the file as it
    // was; and only over the text just kept, so another program's text that
    // came meanwhile stays.
    FlushGroup names;
    auto written = replace_document_if_unchanged(target->dir.fd, target->name, it->second, *current, &names);
    if (!written) return written.failure();
    if (*written != Swapped::Written) {
      return fail(fmt::format("Failed to write file: {}", kChangedByAnotherProgram));
    }
    std::set<std::string> holders;
    for (const auto& folder : created) holders.insert(folder_of(folder));
    add_project_folders(*dir, holders, names);
    if (auto flushed = flush_all(names); !flushed) {
      return fail(fmt::format("Failed to write file: {}", flushed.error()));
    }
    refresh_graph_after_changes(state, *root, {file_path});
    return {};
  }
  auto holder = open_parent(*dir, rel, Links::Inside);
  if (!holder) {
    if (holder.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
    return fail("File doesn't exist and wasn't in checkpoint");
  }
  if (names_app_file(holder->path)) return fail(std::string(kAppFilesRefused));
  struct stat st{};
  if (::fstatat(holder->dir.fd, holder->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("File doesn't exist and wasn't in checkpoint");
  }
  // A save in progress ends first and goes to the Trash with the file; one
  // after finds no file and is refused, never bringing the name back.
  auto locked = lock_document(holder->dir.fd, holder->name, shown_path(*dir, holder->path).native());
  if (!locked) return locked.failure();
  if (auto trashed = move_to_trash_at(holder->dir.fd, holder->name, shown_path(*dir, holder->path)); !trashed) {
    return fail(fmt::format("Failed to delete file: {}", trashed.error()));
  }
  // The move to the Trash flushed the note's folder and the Trash's.
  refresh_graph_after_changes(state, *root, {file_path});
  return {};
}

}  // namespace velna
