// The freedesktop.org Trash, reached by a rename relative to an open folder.
#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/flush_group.hpp"
#include "platform/home.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
constexpr int kMaxNameTries = 10000;

struct TrashFolders {
  UniqueFd files;
  UniqueFd info;
};

std::optional<fs::path> home_trash() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && data_home[0] == '/') return fs::path(data_home) / "Trash";
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "Trash";
}

// A folder made here is flushed into its parent at once: a Trash whose
// folders vanish at a power cut would take the items moved into it along.
bool make_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST;
  UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return parent.valid() && flush_folder(parent.fd);
}

// The folder and the missing ones above it (~/.local/share), each flushed
// into its parent; a failure is left to the Trash folder's own making.
void make_missing_folders(const fs::path& path) {
  if (exists_no_follow(path) || !path.has_relative_path() || path == path.parent_path()) return;
  make_missing_folders(path.parent_path());
  if (::mkdir(path.c_str(), 0777) != 0) return;
  UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.valid()) (void)flush_folder(parent.fd);
}

// "files" and "info" of a Trash folder, made when missing; none when the
// Trash is not a folder of ours on the item's file system.
std::optional<TrashFolders> open_trash(const fs::path& trash, dev_t device) {
  if (!make_private_folder(trash)) return std::nullopt;
  UniqueFd top(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.valid()) return std::nullopt;
  struct stat st{};
  if (::fstat(top.fd, &st) != 0 || st.st_dev != device) return std::nullopt;
  TrashFolders out;
  for (auto [name, fd] : {std::pair{"files", &out.files}, std::pair{"info", &out.info}}) {
    if (::mkdirat(top.fd, name, 0700) == 0) {
      if (!flush_folder(top.fd)) return std::nullopt;
    } else if (errno != EEXIST) {
      return std::nullopt;
    }
    *fd = UniqueFd(::openat(top.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd->valid() || ::fstat(fd->fd, &st) != 0 || st.st_dev != device) return std::nullopt;
  }
  return out;
}

// The top folder of the file system that holds `path`'s folder.
fs::path top_of_file_system(const fs::path& path, dev_t device) {
  fs::path top = path.parent_path();
  for (;;) {
    const fs::path up = top.parent_path();
    struct stat st{};
    if (up == top || ::stat(up.c_str(), &st) != 0 || st.st_dev != device) return top;
    top = up;
  }
}

std::optional<TrashFolders> trash_for(const fs::path& shown, dev_t device) {
  if (const auto home = home_trash()) {
    make_missing_folders(home->parent_path());
    if (auto folders = open_trash(*home, device)) return folders;
  }
  const fs::path top = top_of_file_system(shown, device);
  const std::string uid = std::to_string(::getuid());
  struct stat st{};
  const fs::path shared = top / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    if (auto folders = open_trash(shared / uid, device)) return folders;
  }
  const fs::path own = top / (".Trash-" + uid);
  if (!make_private_folder(own) || ::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != ::getuid()) {
    return std::nullopt;
  }
  return open_trash(own, device);
}

// The path as the record holds it: every byte but unreserved ones and "/"
// escaped as %XX.
std::string escaped_path(const std::string& path) {
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// The name cut to `limit` bytes, never inside a UTF-8 sequence.
std::string cut_name(const std::string& name, size_t limit) {
  if (name.size() <= limit) return name;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

// A name in the Trash: the item's own, else "name.2", "name.3", ...
std::string candidate_name(const std::string& name, int attempt) {
  const std::string suffix = attempt == 1 ? "" : fmt::format(".{}", attempt);
  return cut_name(name, kMaxNameBytes - kInfoSuffix.size() - suffix.size()) + suffix;
}

Status write_record(int info_fd, const std::string& info_name, const fs::path& shown) {
  UniqueFd fd(::openat(info_fd, info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(os_error_text(errno), errno);
  const std::string record =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", escaped_path(shown.native()), local_time_now());
  int err = write_all(fd.fd, record);
  if (err == 0 && ::fsync(fd.fd) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(info_fd, info_name.c_str(), 0);
    return fail(os_error_text(err), err);
  }
  return {};
}

// The Trash folders move_to_trash_at may have used for an item on `device`,
// as they are (nothing is made).
std::vector<fs::path> trash_candidates(const fs::path& shown, dev_t device) {
  std::vector<fs::path> found;
  if (const auto home = home_trash()) found.push_back(*home);
  const fs::path top = top_of_file_system(shown, device);
  const std::string uid = std::to_string(::getuid());
  found.push_back(top / ".Trash" / uid);
  found.push_back(top / (".Trash-" + uid));
  return found;
}

// Whether the record of the Trash item `item` says it came from `shown`. An
// inode number alone does not tell: one freed since the item was recorded
// may belong to another item of the Trash by now.
bool recorded_from(const fs::path& trash, const std::string& item, const fs::path& shown) {
  UniqueFd record(::open((trash / "info" / (item + std::string(kInfoSuffix))).c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!record.valid()) return false;
  auto text = read_all_from(record.fd);
  if (!text) return false;
  const std::string line = "Path=" + escaped_path(shown.native());
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (std::string_view(*text).substr(at, end - at) == line) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

Status restore_from_trash_at(int dir_fd, const std::string& name, const fs::path& shown, std::uint64_t inode) {
  struct stat folder{};
  if (::fstat(dir_fd, &folder) != 0) return fail(os_error_text(errno), errno);
  for (const auto& trash : trash_candidates(shown, folder.st_dev)) {
    UniqueFd files(::open((trash / "files").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!files.valid()) continue;
    auto entries = list_open_folder(files.fd);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      struct stat st{};
      if (::fstatat(files.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != inode ||
          st.st_dev != folder.st_dev || !recorded_from(trash, entry.name, shown)) {
        continue;
      }
      if (const int err = rename_no_replace(files.fd, entry.name.c_str(), dir_fd, name.c_str()); err != 0) {
        return fail(os_error_text(err), err);
      }
      ::unlink((trash / "info" / (entry.name + std::string(kInfoSuffix))).c_str());
      if (auto flushed = flush_both_folders(files.fd, dir_fd); !flushed) return flushed;
      return {};
    }
  }
  return fail(fmt::format("Not found in the Trash: {}", shown.native()));
}

Status move_to_trash_at(int dir_fd, const std::string& name, const fs::path& shown) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno), errno);
  auto trash = trash_for(shown, st.st_dev);
  if (!trash) return fail(fmt::format("Unable to find or create trash directory for {}", shown.native()));
  for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
    const std::string trashed = candidate_name(name, attempt);
    const std::string info_name = trashed + std::string(kInfoSuffix);
    if (auto recorded = write_record(trash->info.fd, info_name, shown); !recorded) {
      if (recorded.error_code() == EEXIST) continue;
      return recorded;
    }
    // The record is durable before the item moves: a power cut never leaves
    // an item in the Trash that no file manager can put back.
    if (auto flushed = flush_folder(trash->info.fd); !flushed) {
      ::unlinkat(trash->info.fd, info_name.c_str(), 0);
      return flushed;
    }
    const int err = rename_no_replace(dir_fd, name.c_str(), trash->files.fd, trashed.c_str());
    if (err == 0) {
      // Both ends of the move, so that the item is neither back in the
      // project nor gone from both places after a power cut.
      if (auto flushed = flush_both_folders(dir_fd, trash->files.fd); !flushed) {
        return flushed;
      }
      return {};
    }
    ::unlinkat(trash->info.fd, info_name.c_str(), 0);
    if (err != EEXIST) return fail(os_error_text(err), err);
  }
  return fail(os_error_text(EEXIST), EEXIST);
}

}  // namespace velna
