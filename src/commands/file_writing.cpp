// Writing project files, creating folders, deleting to the Trash, and
// writing bytes to a place the user picked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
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
#include "state/documents.hpp"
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

// The lock of the document a project path leads to; one that holds nothing
// when the path leads to no file yet (the read or write that follows says why).
Result<DocumentLock> lock_project_document(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root || !check_relative_path(path)) return DocumentLock{};
  const auto below = relative_below(*root, join_project_path(*root, path));
  if (!below || below->empty()) return DocumentLock{};
  auto dir = open_project_dir(*root);
  if (!dir) return DocumentLock{};
  auto holder = open_document_target(*dir, below->native());
  if (!holder) return DocumentLock{};
  return lock_document(holder->dir.fd, holder->name, shown_path(*dir, below->native()).native());
}

}  // namespace

Status write_file(AppState& state, const std::string& path, const std::string& content) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_relative_path(path); !st) return st;
  if (names_app_file(fs::path(path))) return fail(std::string(kAppFilesRefused));
  const fs::path target = join_project_path(*root, path);
  const auto parent = parent_of(target);
  const auto below = relative_below(*root, target);
  // The root itself is never the file written.
  if (!parent || !below || below->empty()) return fail("Invalid path");
  if (auto st = check_file_ending(path); !st) return st;

  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  const std::string rel = below->native();
  if (auto st = make_holding_folders(*dir, parent_folder_of(rel)); !st) return st;
  // A link inside the project stays a link: the file it leads to is the one
  // replaced, found beneath the root.
  auto holder = open_document_target(*dir, rel);
  if (!holder) {
    if (holder.error_code() == EXDEV) return fail(std::string(kSymlinkDetected));
    if (holder.error_code() == EACCES && holder.error() == kAppFilesRefused) return holder.failure();
    return fail(fmt::format("Failed to open file for writing: {}", holder.error()));
  }
  // Never in the middle of a save by edits, between its check and its write.
  auto locked = lock_document(holder->dir.fd, holder->name, shown_path(*dir, rel).native());
  if (!locked) return locked.failure();
  if (auto st = replace_document_at(holder->dir.fd, holder->name, content); !st) return st;
  mark_written_by_velna(holder->dir.fd, holder->name, content);

  refresh_graph_after_write(state, *root, path);
  return {};
}

Result<std::string> write_file_edits(AppState& state, const std::string& path, const std::string& base_hash,
                                     const std::vector<TextEdit>& edits) {
  // The check against the base and the write are one step against every
  // other save of the document (in this process or another).
  auto locked = lock_project_document(state, path);
  if (!locked) return locked.failure();
  auto text = read_file(state, path);
  if (!text) return text.failure();
  if (sha256_hex(*text) != base_hash) return fail(std::string(kFileChangedSinceRead));
  auto edited = apply_utf16_edits(*text, edits);
  if (!edited) return edited.failure();
  if (auto st = write_file(state, path, *edited); !st) return st.failure();
  return sha256_hex(*edited);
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
  if (auto st = move_to_trash_at(holder->dir.fd, holder->name, shown_path(*dir, holder->path)); !st) {
    return fail(fmt::format("Failed to delete: {}", st.error()));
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
