// Renaming the open project's root folder within its parent, and carrying the
// new path into everything that remembers the old one.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "assistant/desktop_status.hpp"
#include "commands/workspace_bodies.hpp"
#include "graph/graph_open.hpp"
#include "state/config.hpp"
#include "state/preferences_store.hpp"
#include "platform/error_text.hpp"
#include "platform/flush_group.hpp"
#include "platform/unique_fd.hpp"
#include "encoding/utf8.hpp"
#include "support/text.hpp"

namespace velna {

namespace fs = std::filesystem;

namespace {

// Renames without replacing anything that appeared at the target meanwhile.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == ENOSYS || errno == EINVAL) {
    // File systems without the flag: the existence test above stands in for it.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  return errno;
}

Result<std::string> validate_name(const std::string& name) {
  if (name.empty()) return fail("Name cannot be empty");
  if (name == "." || name == "..") return fail("Invalid folder name");
  if (name.find('\0') != std::string::npos) return fail("Name contains invalid characters");
  if (name.find_first_of("/\\") != std::string::npos) return fail("Name cannot contain path separators");
  if (name.find_first_of("\"*:<>?|") != std::string::npos) {
    return fail("Name contains characters not allowed on Windows");
  }
  return name;
}

}  // namespace

Result<std::string> rename_project_folder(AppState& state, const std::string& new_name) {
  const auto old_root = root_path_copy(state);
  if (!old_root) return fail("No project is open");
  auto name = validate_name(trim_unicode_whitespace(new_name));
  if (!name) return name.failure();

  const fs::path old_path(*old_root);
  const fs::path trimmed = old_path.has_filename() ? old_path : old_path.parent_path();
  const fs::path parent = trimmed.parent_path();
  if (parent.empty() || trimmed == trimmed.root_path()) return fail("Cannot determine parent directory");
  const fs::path new_path = parent / *name;
  const std::string new_text = new_path.string();
  if (!is_valid_utf8(new_text)) return fail("New path contains invalid characters");
  if (new_path.lexically_normal() == trimmed.lexically_normal()) return new_text;

  std::error_code ec;
  bool same_folder = false;
  if (fs::exists(fs::symlink_status(new_path, ec))) {
    std::error_code a, b;
    const auto c_old = fs::canonical(old_path, a);
    const auto c_new = fs::canonical(new_path, b);
    if (a || b || c_old != c_new) return fail("A folder named '" + *name + "' already exists");
    same_folder = true;
  }
  apply_graph_changes_before_move(state);
  const int err = same_folder ? (::rename(old_path.c_str(), new_path.c_str()) == 0 ? 0 : errno)
                              : rename_no_replace(old_path, new_path);
  if (err != 0) {
    if (err == EEXIST) return fail("A folder named '" + *name + "' already exists");
    return fail("Failed to rename folder: " + os_error_text(err));
  }
  // The new name is durable before the settings that name it are saved.
  UniqueFd holder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const Status flushed = holder.valid() ? flush_folder(holder.fd) : Status(fail(os_error_text(errno), errno));

  set_locked(state.root_path, std::optional<std::string>(new_text));
  graph_project_moved(state, *old_root, new_text);
  if (auto st = save_config(state); !st) return st.failure();
  // The stored preferences are the ones changed: a session that never read
  // them would otherwise write its built-in defaults over the user's. When
  // they cannot be read, the file is left as it is.
  if (load_preferences(state)) {
    with_lock(state.preferences, [&](Preferences& p) {
      for (auto& recent : p.recent_projects) {
        if (recent.path == *old_root) {
          recent.path = new_text;
          recent.name = *name;
        }
      }
      if (p.last_project_path && *p.last_project_path == *old_root) p.last_project_path = new_text;
    });
    if (auto st = save_preferences_file(state); !st) return st.failure();
  }
  (void)write_desktop_status(state);
  if (!flushed) return fail("Failed to rename folder: " + flushed.error());
  return new_text;
}

}  // namespace velna
