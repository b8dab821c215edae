// Finding a trashed item by its inode and moving it back.
#include "platform/trash_restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/gio_library.hpp"
#include "platform/home.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The user's Trash as GLib places it: in its user data folder, which GLib
// settles once per process (so this asks GLib itself when it can).
std::optional<fs::path> user_trash() {
  if (auto gio = gio_api()) {
    if (const char* dir = (*gio)->get_user_data_dir(); dir && *dir) return fs::path(dir) / "Trash";
  }
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Trash";
  if (auto home = home_dir()) return *home / ".local/share/Trash";
  return std::nullopt;
}

// The top folder of the mount that holds `dir`.
fs::path mount_top(fs::path dir, dev_t device) {
  struct stat st{};
  while (dir.has_parent_path() && dir != dir.parent_path()) {
    if (::lstat(dir.parent_path().c_str(), &st) != 0 || st.st_dev != device) break;
    dir = dir.parent_path();
  }
  return dir;
}

// The name under `files` of the entry with the inode, on the device.
std::optional<std::string> find_by_inode(const fs::path& files, dev_t device, std::uint64_t inode) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(files.c_str()), &::closedir);
  if (!listing) return std::nullopt;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(listing.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_ino == inode && st.st_dev == device) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

Status restore_from_trash(const fs::path& path, std::uint64_t inode) {
  struct stat parent{};
  if (::stat(path.parent_path().c_str(), &parent) != 0) return fail(os_error_text(errno));
  std::vector<fs::path> trashes;
  if (auto own = user_trash()) trashes.push_back(*own);
  const fs::path top = mount_top(path.parent_path(), parent.st_dev);
  const unsigned uid = ::getuid();
  trashes.push_back(top / ".Trash" / std::to_string(uid));
  trashes.push_back(top / fmt::format(".Trash-{}", uid));
  for (const auto& trash : trashes) {
    const auto name = find_by_inode(trash / "files", parent.st_dev, inode);
    if (!name) continue;
    const fs::path item = trash / "files" / *name;
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      return fail(os_error_text(errno));
    }
    ::unlink((trash / "info" / (*name + ".trashinfo")).c_str());
    return {};
  }
  return fail(fmt::format("Not found in the Trash: {}", path.native()));
}

}  // namespace velna
