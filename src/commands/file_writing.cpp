// Writing project files, creating folders, deleting to the Trash, and
// writing bytes to a place the user picked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "commands/replaced_text_watch.hpp"
#include "commands/velna_writes.hpp"
#include "file_types/file_kind.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_updates.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "platform/trash.hpp"
#include "state/document_lock.hpp"
#include "state/document_swap.hpp"
#include "state/documents.hpp"
#include "support/pause_point.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSymlinkDetected = "Path escapes root directory (symlink detected)";


// The missing folders down to the document's folder, made beneath the root
// (links followed only while they stay inside: nothing is ever created
// outside, nor among Velna's own files).
Status make_holding_folders(const ProjectDir& dir, const std::string& parent) {
  if (parent.empty()) return {};
  if (auto there = open_folder(dir, parent, Links::Inside); there && !names_app_file(there->path)) return {};
  auto made = make_folders(dir, parent, Links::Inside);
  if (!made) {
    if (made.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
    return fail(fmt::format("Failed to create directory: {}", made.error()));
  }
  if (names_app_file(made->path)) return fail(std::string(kAppFilesRefused));
  return {};
}

// The graph change is handed over when the graph is busy, and the saved graph
// file follows on the background saver: writing a large index takes far
// longer than the update itself.
void refresh_graph_after_write(AppState& state, const fs::path& root, const std::string& rel) {
  if (file_kind_for_path(rel) != FileKind::Markdown) return;
  change_graph_then_save(state, root,
                         [rel](GraphIndex& graph, const fs::path& at) { return update_graph_file(graph, at, rel); });
}

// Where one document is written: the project, its handle, the path below
// the root, and the folder holding the file the path finally names.
struct WriteTarget {
  fs::path root;
  ProjectDir dir;
  std::string rel;
  Parent holder;
};


// The checks every write of one document makes, then the folder that holds
// the file the path finally names, opened beneath the root (the missing
// folders made first when `make_folders`). A link inside the project stays a
// link: the file it leads to is the one written.
Result<WriteTarget> open_write_target(AppState& state, const std::string& path, bool make_folders) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_relative_path(path); !st) return st.failure();
  if (names_app_file(fs::path(path))) return fail(std::string(kAppFilesRefused));
  const fs::path target = join_project_path(*root, path);
  const auto parent = parent_of(target);
  const auto below = relative_below(*root, target);
  // The root itself is never the file written.
  if (!parent || !below || below->empty()) return fail("Invalid path");
  if (auto st = check_file_ending(path); !st) return st.failure();

  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  std::string rel = below->native();
  if (make_folders) {
    if (auto st = make_holding_folders(*dir, parent_folder_of(rel)); !st) return st.failure();
  }
  auto holder = open_document_target(*dir, rel);
  if (!holder) {
    if (holder.error_code() == EXDEV) return fail(std::string(kSymlinkDetected));
    if (holder.error_code() == EACCES && holder.error() == kAppFilesRefused) return holder.failure();
    return fail(fmt::format("Failed to open file for writing: {}", holder.error()), holder.error_code());
  }
  return WriteTarget{std::move(*root), std::move(*dir), std::move(rel), std::move(*holder)};
}

bool nothing_at(const Parent& holder) {
  struct stat st{};
  return ::fstatat(holder.dir.fd, holder.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A save on a text the caller knows by its hash. The document's lock is held
// from the read to the write, so no other writer of Velna comes in between;
// the new text is made from the text read and put in place only while the
// name still leads to the file read (document_swap.hpp), so no other program
// does either. A note no longer at its name is never brought back. Answers
// the hash of the text written.
//
// A program that had the note open may still write into the file the save
// replaced: that file is watched a short while (replaced_text_watch.hpp).
Result<std::string> save_on_base(AppState& state, const std::string& path, const std::string& base_hash,
                                 const std::function<Result<std::string>(const std::string&)>& make_text,
                                 const EventSender& send) {
  auto target = open_write_target(state, path, false);
  if (!target) {
    // The note's folder is gone: so is the note.
    if (target.error_code() == ENOENT) return fail(moved_or_deleted(path));
    // The read's refusal comes first, as the read comes first.
    if (auto text = read_file(state, path); !text) return text.failure();
    return target.failure();
  }
  const Parent& holder = target->holder;
  auto locked = lock_document(holder.dir.fd, holder.name, shown_path(target->dir, target->rel).native());
  if (!locked) return locked.failure();
  if (nothing_at(holder)) return fail(moved_or_deleted(path));
  DocumentBase base;
  auto text = read_file_and_base(state, path, &base);
  if (!text) return nothing_at(holder) ? fail(moved_or_deleted(path)) : text.failure();
  if (sha256_hex(*text) != base_hash) return fail(std::string(kFileChangedSinceRead));
  auto made = make_text(*text);
  if (!made) return made.failure();
  pause_point("save-checked");
  UniqueFd replaced;
  auto swapped = replace_document_if_unchanged(holder.dir.fd, holder.name, *made, base, nullptr, &replaced);
  if (!swapped) return swapped.failure();
  if (*swapped == Swapped::Gone) return fail(moved_or_deleted(path));
  if (*swapped == Swapped::Changed) return fail(std::string(kFileChangedSinceRead));
  pause_point("save-replaced");
  watch_replaced_text(target->root, target->rel, std::move(replaced), std::move(base.bytes), send);
  mark_written_by_velna(holder.dir.fd, holder.name, *made);
  refresh_graph_after_write(state, target->root, path);
  return sha256_hex(*made);
}

}  // namespace

std::string moved_or_deleted(std::string_view path) { return fmt::format("{} was moved or deleted", path); }
std::string already_there(std::string_view path) { return fmt::format("{} is already there", path); }

Status write_file(AppState& state, const std::string& path, const std::string& content,
                  const std::optional<std::string>& base_hash, const EventSender& send) {
  if (base_hash) {
    auto saved =
        save_on_base(state, path, *base_hash, [&](const std::string&) { return ok(std::string(content)); }, send);
    if (!saved) return saved.failure();
    return {};
  }
  auto target = open_write_target(state, path, true);
  if (!target) return target.failure();
  const Parent& holder = target->holder;
  // Never in the middle of a save by edits, between its check and its write.
  auto locked = lock_document(holder.dir.fd, holder.name, shown_path(target->dir, target->rel).native());
  if (!locked) return locked.failure();
  if (auto st = replace_document_at(holder.dir.fd, holder.name, content); !st) return st;
  mark_written_by_velna(holder.dir.fd, holder.name, content);

  refresh_graph_after_write(state, target->root, path);
  return {};
}

Status create_new_file(AppState& state, const std::string& path, const std::string& content) {
  auto target = open_write_target(state, path, true);
  if (!target) return target.failure();
  const Parent& holder = target->holder;
  // A rename that never replaces: of two creators of one name, the second
  // is told, whatever took the name in between (an import, a save).
  auto placed = replace_document_if_unchanged(holder.dir.fd, holder.name, content, DocumentBase{});
  if (!placed) return placed.failure();
  if (*placed != Swapped::Written) return fail(already_there(path));
  mark_written_by_velna(holder.dir.fd, holder.name, content);
  refresh_graph_after_write(state, target->root, path);
  return {};
}

Result<std::string> write_file_edits(AppState& state, const std::string& path, const std::string& base_hash,
                                     const std::vector<TextEdit>& edits, const EventSender& send) {
  return save_on_base(
      state, path, base_hash, [&](const std::string& text) { return apply_utf16_edits(text, edits); }, send);
}

Status write_file_binary(const std::string& path, const std::vector<std::uint8_t>& data) {
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (!parent.empty() && !path_metadata_ok(parent)) {
    return fail(fmt::format("Parent directory does not exist: {}", parent.native()));
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  const auto failed = [](int err) { return fail(fmt::format("Failed to write file: {}", os_error_text(err))); };
  // A link at the name stays a link: the file it leads to is replaced.
  fs::path place = target;
  if (is_symlink_entry(target)) {
    std::error_code ec;
    place = fs::weakly_canonical(target, ec);
    if (ec) return failed(ec.value());
  }
  const fs::path folder_path = place.parent_path().empty() ? fs::path(".") : place.parent_path();
  UniqueFd folder(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return failed(errno);
  const std::string name = place.filename().native();
  struct stat st{};
  std::optional<mode_t> keep_mode;
  if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device takes the bytes as they come (and must not hold
      // the command up); there is no old image to keep.
      UniqueFd fd(::openat(folder.fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
      if (!fd.valid()) return failed(errno);
      if (const int err = write_all(fd.fd, bytes); err != 0) return failed(err);
      return {};
    }
    keep_mode = st.st_mode;
  }
  // A place the user picked may be a note of an open project: never in the
  // middle of a save of it, between its check and its write.
  auto locked = lock_document(folder.fd, name, place.native());
  if (!locked) return locked.failure();
  // The old image stays whole until the new one is on disk: a temp file
  // beside it, flushed, renamed over it, the folder flushed.
  auto temp = create_temp_beside(folder.fd, name, keep_mode, TempStyle::Document);
  if (!temp) return fail(fmt::format("Failed to write file: {}", temp.error()));
  if (auto written = replace_with(*temp, bytes); !written) {
    return fail(fmt::format("Failed to write file: {}", written.error()));
  }
  return {};
}

Status create_folder(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_structural_path(path); !st) return st;
  const fs::path target = join_project_path(*root, path);
  const auto below = relative_below(*root, target);
  if (!parent_of(target) || !below || below->empty()) return fail("Invalid path");
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  const std::string rel = below->native();

  // Neither the folder itself nor the one that receives it may be a link.
  if (auto entry = stat_entry(*dir, rel, Links::Inside, false); entry && S_ISLNK(entry->st_mode)) {
    return fail(std::string(kSymlinksNotAllowed));
  }
  const std::string parent = parent_folder_of(rel);
  if (!parent.empty()) {
    auto entry = stat_entry(*dir, parent, Links::Inside, false);
    if (entry && S_ISLNK(entry->st_mode)) return fail(std::string(kSymlinksNotAllowed));
  }
  // The folder that receives it, opened beneath the root; the new folder is
  // made in that very folder.
  auto holder = open_parent(*dir, rel, Links::Inside);
  if (!holder) {
    if (holder.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
    return fail(fmt::format("Failed to create folder: {}", holder.error()));
  }
  if (names_app_file(holder->path)) return fail(std::string(kAppFilesRefused));
  if (::mkdirat(holder->dir.fd, holder->name.c_str(), 0777) != 0) {
    return fail(fmt::format("Failed to create folder: {}", os_error_text(errno)));
  }
  if (auto flushed = flush_folder(holder->dir.fd); !flushed) {
    return fail(fmt::format("Failed to create folder: {}", flushed.error()));
  }
  return {};
}

Status delete_item(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_structural_path(path); !st) return st;
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  const auto below = relative_below(*root, join_project_path(*root, path));
  if (!below || below->empty()) return fail("Cannot delete the project folder itself");
  const std::string rel = below->native();

  // What the path names, links followed: a link that leads out is refused.
  auto named = stat_entry(*dir, rel, Links::Inside, true);
  if (!named) {
    if (named.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
    return fail(fmt::format("Invalid path: {}", named.error()));
  }
  auto target = open_parent_of_target(*dir, rel, Links::Inside);
  if (!target) return fail(fmt::format("Invalid path: {}", target.error()));
  if (names_app_file(target->path) || names_app_file(fs::path(path))) return fail(std::string(kAppFilesRefused));
  const bool is_folder = S_ISDIR(named->st_mode);
  // "a.md/" or "sub/." would drop records under keys that name nothing.
  if (auto st = check_item_spelling(path, is_folder); !st) return st;
  // The entry itself goes to the Trash (a link, not what it points at), moved
  // relative to its folder as opened beneath the root.
  auto holder = open_parent(*dir, rel, Links::Inside);
  if (!holder) return fail(fmt::format("Invalid path: {}", holder.error()));
  if (names_app_file(holder->path)) return fail(std::string(kAppFilesRefused));
  {
    // A save in progress ends first and its text goes to the Trash with the
    // note; one that comes after finds no note and is refused, never
    // bringing the name back.
    auto locked = lock_document(holder->dir.fd, holder->name, shown_path(*dir, holder->path).native());
    if (!locked) return locked.failure();
    if (auto st = move_to_trash_at(holder->dir.fd, holder->name, shown_path(*dir, holder->path)); !st) {
      return fail(fmt::format("Failed to delete: {}", st.error()));
    }
  }

  change_graph_then_save(state, *root, [path, is_folder](GraphIndex& graph, const fs::path& at) {
    if (is_folder) {
      remove_graph_folder(graph, at, path);
    } else {
      remove_graph_file(graph, at, path);
    }
    return true;
  });
  if (is_folder) {
    remove_text_cache_folder(*root, path);
  } else {
    remove_text_cache_entry(*root, path);
  }
  return {};
}

}  // namespace velna
