// Writing project files, creating folders, deleting to the Trash, and
// writing bytes to a place the user picked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "file_types/file_kind.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_updates.hpp"
#include "platform/desktop.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/fs_paths.hpp"
#include "state/atomic_store.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSymlinkDetected = "Path escapes root directory (symlink detected)";


// Where an open descriptor's file lives now, as the kernel knows it.
std::optional<fs::path> path_of_descriptor(int fd) {
  std::error_code ec;
  const fs::path p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

// The inside-the-root test of a path that is being created: its existing
// part resolved, the missing part by name.
Status check_creatable(const fs::path& canonical_root, const fs::path& existing, const fs::path& missing_rest) {
  auto canonical = canonical_path(existing);
  if (!canonical) return fail(fmt::format("Invalid parent path: {}", canonical.error()));
  const auto inside = relative_below(canonical_root, *canonical);
  if (!inside) return fail(std::string(kPathEscapeDetected));
  if (names_app_file(*inside) || names_app_file(missing_rest)) return fail(std::string(kAppFilesRefused));
  return {};
}

// The missing folders down to the parent, created only once their nearest
// existing ancestor has been found inside the root.
Status create_missing_parents(const fs::path& canonical_root, const fs::path& parent) {
  fs::path ancestor = parent;
  fs::path rest;
  while (!path_metadata_ok(ancestor)) {
    const auto up = parent_of(ancestor);
    if (!up) return fail("Invalid parent path: no existing ancestor");
    rest = ancestor.filename() / rest;
    ancestor = *up;
  }
  if (auto st = check_creatable(canonical_root, ancestor, rest); !st) return st;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(fmt::format("Failed to create directory: {}", os_error_text(ec)));
  return {};
}

// The folder that will hold the document, opened and confirmed inside the
// root on the handle itself, so that a folder swapped for a link after the
// checks cannot take the write elsewhere.
Result<UniqueFd> open_holding_folder(const fs::path& canonical_root, const fs::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(fmt::format("Failed to open file for writing: {}", os_error_text(errno)));
  if (const auto opened = path_of_descriptor(dir.fd); opened && !has_path_prefix(canonical_root, *opened)) {
    return fail(std::string(kSymlinkDetected));
  }
  return dir;
}

// The document is replaced whole through a temp file beside it: a kill or a
// full disk leaves the old document or the new one, never a cut one. What is
// there must be a regular file (or nothing); its permissions are kept.
Status replace_document(int dir_fd, const std::string& name, std::string_view content) {
  struct stat st{};
  std::optional<mode_t> keep_mode;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(std::string(kSymlinkDetected));  // appeared after the checks
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("Failed to open file for writing: {}", os_error_text(EISDIR)));
    if (!S_ISREG(st.st_mode)) return fail("Failed to open file for writing: not a regular file");
    keep_mode = st.st_mode;
  }
  auto temp = create_temp_beside(dir_fd, name, keep_mode, TempStyle::Document);
  if (!temp) return fail(fmt::format("Failed to open file for writing: {}", temp.error()));
  if (auto st2 = replace_with(*temp, content); !st2) return fail(fmt::format("Failed to write file: {}", st2.error()));
  return {};
}

// The graph change is handed over when the graph is busy, and the saved graph
// file follows on the background saver: writing a large index takes far
// longer than the update itself.
void refresh_graph_after_write(AppState& state, const fs::path& root, const std::string& rel) {
  if (file_kind_for_path(rel) != FileKind::Markdown) return;
  change_graph_then_save(state, root, [root, rel](GraphIndex& graph) { return update_graph_file(graph, root, rel); });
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

  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  if (!path_metadata_ok(*parent)) {
    if (auto st = create_missing_parents(*canonical_root, *parent); !st) return st;
  }
  if (auto st = check_creatable(*canonical_root, *parent, target.filename()); !st) return st;

  // A link inside the project stays a link: the file it leads to is the one
  // replaced.
  fs::path written = target;
  if (exists_no_follow(target)) {
    auto canonical = canonical_path(target);
    const auto inside = canonical ? relative_below(*canonical_root, *canonical) : std::nullopt;
    if (!inside) return fail(std::string(kSymlinkDetected));
    if (names_app_file(*inside)) return fail(std::string(kAppFilesRefused));
    written = std::move(*canonical);
  }
  const auto holder = parent_of(written);
  if (!holder) return fail("Invalid path");
  auto dir = open_holding_folder(*canonical_root, *holder);
  if (!dir) return dir.failure();
  if (auto st = replace_document(dir->fd, written.filename().native(), content); !st) return st;

  refresh_graph_after_write(state, *root, path);
  return {};
}

Status write_file_binary(const std::string& path, const std::vector<std::uint8_t>& data) {
  const fs::path target(path);
  const fs::path parent = target.parent_path();
  if (!parent.empty() && !path_metadata_ok(parent)) {
    return fail(fmt::format("Parent directory does not exist: {}", parent.native()));
  }
  // Replaces the whole content; a FIFO or device must not hold the command up.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd.valid()) return fail(fmt::format("Failed to write file: {}", os_error_text(errno)));
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (const int err = write_all(fd.fd, bytes); err != 0) {
    return fail(fmt::format("Failed to write file: {}", os_error_text(err)));
  }
  return {};
}

Status create_folder(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_structural_path(path); !st) return st;
  const fs::path target = join_project_path(*root, path);
  if (is_symlink_entry(target)) return fail(std::string(kSymlinksNotAllowed));
  const auto parent = parent_of(target);
  if (!parent) return fail("Invalid path");
  if (is_symlink_entry(*parent)) return fail(std::string(kSymlinksNotAllowed));

  // The nearest existing ancestor, the target itself first.
  fs::path ancestor = target;
  fs::path rest;
  while (!path_metadata_ok(ancestor)) {
    const auto up = parent_of(ancestor);
    if (!up) return fail("Invalid path: no existing ancestor");
    rest = ancestor.filename() / rest;
    ancestor = *up;
  }
  if (is_symlink_entry(ancestor)) return fail(std::string(kSymlinksNotAllowed));
  auto canonical = canonical_path(ancestor);
  if (!canonical) return fail(fmt::format("Invalid path: {}", canonical.error()));
  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  const auto inside = relative_below(*canonical_root, *canonical);
  if (!inside) return fail(std::string(kPathEscapeDetected));
  if (names_app_file(*inside) || names_app_file(rest)) return fail(std::string(kAppFilesRefused));

  if (::mkdir(target.c_str(), 0777) != 0) return fail(fmt::format("Failed to create folder: {}", os_error_text(errno)));
  return {};
}

Status delete_item(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_structural_path(path); !st) return st;
  const fs::path target = join_project_path(*root, path);
  auto canonical = canonical_path(target);
  if (!canonical) return fail(fmt::format("Invalid path: {}", canonical.error()));
  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  const auto inside = relative_below(*canonical_root, *canonical);
  if (!inside) return fail(std::string(kPathEscapeDetected));
  if (inside->empty()) return fail("Cannot delete the project folder itself");
  if (names_app_file(*inside) || names_app_file(fs::path(path))) return fail(std::string(kAppFilesRefused));

  std::error_code ec;
  const bool is_folder = fs::is_directory(target, ec);
  // "a.md/" or "sub/." would drop records under keys that name nothing.
  if (auto st = check_item_spelling(path, is_folder); !st) return st;
  // The path itself goes to the Trash (a link, not what it points at).
  if (auto st = move_to_trash(target); !st) return fail(fmt::format("Failed to delete: {}", st.error()));

  change_graph_then_save(state, *root, [root = *root, path, is_folder](GraphIndex& graph) {
    if (is_folder) {
      remove_graph_folder(graph, root, path);
    } else {
      remove_graph_file(graph, root, path);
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
