// Writing project files, creating folders, deleting to the Trash, and
// writing bytes to a place the user picked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "commands/graph_try_lock.hpp"
#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "file_types/file_kind.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "platform/desktop.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/fs_paths.hpp"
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

// Opens the target for writing without truncating it. Nothing is created
// through a link: a missing target is created with O_EXCL | O_NOFOLLOW, and
// an existing one has passed the link test before.
Result<UniqueFd> open_target(const fs::path& target, bool existed) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(existed ? ::open(target.c_str(), flags) : ::open(target.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
  if (!fd.valid()) return fail(fmt::format("Failed to open file for writing: {}", os_error_text(errno)));
  return fd;
}

void refresh_graph_after_write(AppState& state, const fs::path& root, const std::string& rel) {
  if (file_kind_for_path(rel) != FileKind::Markdown) return;
  with_graph_if_free(state, [&](GraphIndex& graph) {
    const bool changed = update_graph_file(graph, root, rel);
    (void)save_graph_index_after_change(root, graph, changed);
  });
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

  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  if (!path_metadata_ok(*parent)) {
    if (auto st = create_missing_parents(*canonical_root, *parent); !st) return st;
  }
  if (auto st = check_creatable(*canonical_root, *parent, target.filename()); !st) return st;

  const bool existed = exists_no_follow(target);
  if (existed) {
    const auto canonical = canonical_path(target);
    const auto inside = canonical ? relative_below(*canonical_root, *canonical) : std::nullopt;
    if (!inside) return fail(std::string(kSymlinkDetected));
    if (names_app_file(*inside)) return fail(std::string(kAppFilesRefused));
  }
  auto fd = open_target(target, existed);
  if (!fd) return fd.failure();
  // Confirmed again on the open handle, before anything is truncated.
  if (const auto opened = path_of_descriptor(fd->fd); opened && !has_path_prefix(*canonical_root, *opened)) {
    return fail(std::string(kSymlinkDetected));
  }
  if (::ftruncate(fd->fd, 0) != 0) return fail(fmt::format("Failed to write file: {}", os_error_text(errno)));
  if (const int err = write_all(fd->fd, content); err != 0) {
    return fail(fmt::format("Failed to write file: {}", os_error_text(err)));
  }
  fd->reset();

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
  // The path itself goes to the Trash (a link, not what it points at).
  if (auto st = move_to_trash(target); !st) return fail(fmt::format("Failed to delete: {}", st.error()));

  with_graph_if_free(state, [&](GraphIndex& graph) {
    if (is_folder) {
      remove_graph_folder(graph, *root, path);
    } else {
      remove_graph_file(graph, *root, path);
    }
    (void)save_graph_index(*root, graph);
  });
  if (is_folder) {
    remove_text_cache_folder(*root, path);
  } else {
    remove_text_cache_entry(*root, path);
  }
  return {};
}

}  // namespace velna
