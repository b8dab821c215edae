#include "graph/folder_listings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unordered_map>

#include "support/sharded_memo.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

#ifndef FS_CASEFOLD_FL
constexpr int FS_CASEFOLD_FL = 0x40000000;
#endif
constexpr unsigned long kZfsMagic = 0x2fc12fc1;

}  // namespace

// One folder as a link sees it.
struct FolderListings::Listing {
  enum class Kind {
    Missing,     // no folder at that path: nothing below it exists either
    Listed,      // `types` holds every name with its type
    Unlistable,  // there, but not readable (or not now): ask the disk per path
  } kind = Kind::Unlistable;
  bool names_exact = false;  // a name not listed is not there (no letter case folding)
  std::unordered_map<std::string, unsigned char> types;
};

namespace {

using Listing = FolderListings::Listing;

// File systems that compare names byte for byte, unless a folder asks for
// case folding. Any other (FAT, exFAT, NTFS, network shares, FUSE) may find
// a name written in another case, so a name missing from a listing proves
// nothing there.
bool names_compare_exactly(int fd) {
  struct statfs st{};
  if (::fstatfs(fd, &st) != 0) return false;
  switch (static_cast<unsigned long>(st.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsMagic:
      break;
    default:
      return false;
  }
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL)) return false;
  return true;
}

std::shared_ptr<const Listing> list_folder(const std::string& folder) {
  auto listing = std::make_shared<Listing>();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // The same path text with a name after it fails the same way.
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG) listing->kind = Listing::Kind::Missing;
    return listing;
  }
  listing->names_exact = names_compare_exactly(fd);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return listing;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) listing->types.emplace(entry->d_name, entry->d_type);
  const bool complete = errno == 0;
  ::closedir(dir);
  if (complete) listing->kind = Listing::Kind::Listed;
  return listing;
}

bool stat_says_regular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> realpath_of(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// The path with "." and empty parts dropped (a leading "/" kept): the same
// folder to the kernel, which needs each part before a "." to be a folder
// either way.
std::string tidy(std::string_view path) {
  std::string out;
  if (path.starts_with('/')) out = "/";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

}  // namespace

struct FolderListings::State {
  std::string below;  // the root's tidy text and "/"
  // Kept by path text; two threads may both ask the disk.
  ShardedMemo<std::string, std::shared_ptr<const Listing>> folders;
  ShardedMemo<std::string, bool> asked;  // named in a listing, but only the disk can tell what it is
  ShardedMemo<std::string, std::optional<fs::path>> real;
};

FolderListings::FolderListings(std::string top) : state_(std::make_unique<State>()) {
  state_->below = tidy(top);
  if (!state_->below.ends_with('/')) state_->below += '/';
}
FolderListings::~FolderListings() = default;

std::shared_ptr<const Listing> FolderListings::listing_of(const std::string& folder) const {
  return state_->folders.of(folder, [&]() -> std::shared_ptr<const Listing> {
    const size_t slash = folder.rfind('/');
    const std::string_view name = std::string_view(folder).substr(slash + 1);
    if (folder.starts_with(state_->below) && slash + 1 >= state_->below.size() && name != "..") {
      const auto parent = listing_of(folder.substr(0, slash));
      if (parent->kind == Listing::Kind::Missing) return parent;
      if (parent->kind == Listing::Kind::Listed && parent->names_exact) {
        const auto it = parent->types.find(std::string(name));
        const bool may_be_folder =
            it != parent->types.end() && (it->second == DT_DIR || it->second == DT_LNK || it->second == DT_UNKNOWN);
        if (!may_be_folder) {
          auto missing = std::make_shared<Listing>();
          missing->kind = Listing::Kind::Missing;
          return missing;
        }
      }
    }
    return list_folder(folder);
  });
}

bool FolderListings::regular_file(const std::string& path) const {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in "/", "." or ".." names no regular file, whatever is there.
  if (name.empty() || name == "." || name == "..") return false;
  const auto listing = listing_of(tidy(slash == std::string::npos ? std::string_view(".")
                                       : std::string_view(path).substr(0, slash + 1)));
  const auto ask_disk = [&] { return state_->asked.of(path, [&] { return stat_says_regular(path); }); };
  switch (listing->kind) {
    case Listing::Kind::Missing:
      return false;
    case Listing::Kind::Unlistable:
      return ask_disk();
    case Listing::Kind::Listed:
      break;
  }
  const auto it = listing->types.find(name);
  // Not listed, where a name may be found in another case: asked each time
  // (kept, a million missing names would be kept too).
  if (it == listing->types.end()) return listing->names_exact ? false : stat_says_regular(path);
  switch (it->second) {
    case DT_REG:
      return true;
    case DT_LNK:
    case DT_UNKNOWN:
      return ask_disk();
    default:
      return false;
  }
}

std::optional<fs::path> FolderListings::real_path(const std::string& path) const {
  return state_->real.of(path, [&] { return realpath_of(path); });
}

}  // namespace velna
