// The project folder handle: resolution beneath the root by descriptors.
#include "platform/project_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/temp_names.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// More links than this on one path is a loop, as for the kernel.
constexpr int kMaxLinkHops = 40;
// A temp name taken by someone else (say a crashed process that had our pid)
// is skipped; this many taken names in a row means something else is wrong.
constexpr int kMaxTakenTempNames = 1000;
// While set, open_beneath answers -ENOSYS without asking the kernel, so its callers take the
// component walk. Relaxed loads and stores are enough here and for the flag below, since neither
// guards other data.
std::atomic<bool> walk_only{false};
std::atomic<bool> openat2_missing{false};
// The stores' temp names are numbered from 0 per process; documents' temp
// files keep a numbering of their own.
std::atomic<std::uint64_t> store_write_counter{0};
std::atomic<std::uint64_t> document_write_counter{0};

// The errno travels with the text as the error code, because callers compare it: remove_tree, for
// one, takes ENOENT as nothing left to do.
Failure os_failure(int err) { return fail(os_error_text(err), err); }

// Carries ELOOP, the code the kernel itself gives when a link is met where none may be followed.
Failure link_refused(std::string_view path) {
  return fail(fmt::format("Link refused at {}: Velna's own files are never reached through a link", path), ELOOP);
}

// Carries EXDEV, the code openat2 gives for a path that escapes under RESOLVE_BENEATH, so both
// ways of resolving fail alike.
Failure leads_outside(std::string_view path) {
  return fail(fmt::format("Link leads outside the project: {}", path), EXDEV);
}

// Empty parts and "." are dropped and ".." is kept for the walk to judge: "a//./b/" gives a, b. A
// leading slash vanishes too, so "/etc" means "etc" below the root, and both "" and "/" give no
// parts, which stands for the root.
std::deque<std::string> split(std::string_view rel) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Joins the first `count` parts, or all of them when there are fewer: a, b, c with 2 gives "a/b".
template <class Parts>
std::string join(const Parts& parts, size_t count) {
  std::string out;
  size_t i = 0;
  for (const auto& part : parts) {
    if (i++ == count) break;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// An empty folder stands for the root, so the name then gets no leading slash.
std::string join_name(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// Compares whole components, so a name such as "..a" does not count. A path with ".." skips
// openat2 and is walked, except in make_folders, which refuses it.
bool has_dot_dot(const std::deque<std::string>& parts) {
  for (const auto& part : parts) {
    if (part == "..") return true;
  }
  return false;
}

// The copy closes on its own and leaves the original open. On failure it is invalid and errno
// tells why.
UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// openat2 beneath the folder; the descriptor, or minus the error. -ENOSYS
// when the kernel lacks it (then never asked again).
int open_beneath(int dir_fd, const std::string& rel, int flags) {
  // -ENOSYS is the answer that sends every caller to the walk, so switching openat2 off looks the
  // same as a kernel without it.
  if (walk_only.load(std::memory_order_relaxed) || openat2_missing.load(std::memory_order_relaxed)) return -ENOSYS;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // Any link on the path, the last component included, fails with ELOOP, and an escape fails with
  // EXDEV. Neither is final: the callers then let the walk decide what `links` permits.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
  // An interrupted call is repeated without limit, while EAGAIN is given back to the caller once
  // `tries` has reached 16.
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    const int err = errno;
    // EAGAIN: a rename raced the lookup; asking again settles it.
    if (err == EINTR || (err == EAGAIN && tries < 16)) continue;
    if (err == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    return -err;
  }
}

// Where a walk stands: the folders opened below the root, innermost last.
struct Position {
  // The two vectors grow and shrink together: fds[i] is the open folder called names[i] inside the
  // one before it. A step up for ".." returns to the folder the walk came through, by its held
  // descriptor, and does not ask the kernel for "..".
  std::vector<UniqueFd> fds;
  std::vector<std::string> names;

  // With no folder entered yet the walk stands at the root, whose descriptor stays owned by `dir`.
  int fd(const ProjectDir& dir) const { return fds.empty() ? dir.fd.fd : fds.back().fd; }
  std::string path() const { return join(names, names.size()); }
  void reset() {
    fds.clear();
    names.clear();
  }
};

// The rest of an absolute link target below the root, or none when the
// target does not name a place inside it.
std::optional<std::string_view> below_root(const ProjectDir& dir, std::string_view target) {
  // An absolute link may spell the root as the user gave it or with its own links resolved, so
  // both spellings are tried. This compares text only; any ".." in the rest is checked later by
  // the walk.
  for (const std::string_view root : {std::string_view(dir.root.native()), std::string_view(dir.canonical_root)}) {
    std::string_view r = root;
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    // The canonical root is empty when realpath failed; an empty prefix would match every target.
    if (r.empty() || !target.starts_with(r)) continue;
    const std::string_view rest = target.substr(r.size());
    // For the root "/" the target "/x" leaves "x", with no slash in front, so the test below would
    // wrongly turn it down.
    if (r == "/") return rest;
    // The match must end at a component boundary: with root "/w/app", "/w/app/src" leaves "/src",
    // but "/w/apple" leaves "le" and is not inside.
    if (rest.empty() || rest.front() == '/') return rest;
  }
  return std::nullopt;
}

// Puts the components of the link at `link_fd` in front of `pending`; an
// absolute target starts again at the root.
Status take_link(const ProjectDir& dir, int link_fd, const std::string& shown, Position& pos,
                 std::deque<std::string>& pending) {
  std::string target(PATH_MAX, '\0');
  // An empty path reads the link that the descriptor itself holds, so the link read is the one the
  // caller examined, even if its name has been given to something else since. readlinkat writes no
  // terminator; the length it returns sets the size.
  const ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
  if (n < 0) return os_failure(errno);
  target.resize(static_cast<size_t>(n));
  if (target.empty()) return os_failure(ENOENT);
  std::string_view rest = target;
  // A relative target leaves `pos` alone, since it counts from the folder that holds the link, and
  // that is where the walk stands.
  if (target.front() == '/') {
    const auto inside = below_root(dir, target);
    if (!inside) return leads_outside(shown);
    rest = *inside;
    pos.reset();
  }
  auto parts = split(rest);
  // Order matters: for a link to "../x" met with "z" still pending, the queue becomes "..", "x",
  // "z".
  pending.insert(pending.begin(), parts.begin(), parts.end());
  return {};
}

// Steps into every component of `pending`, each a folder (links followed by
// the rule); missing folders are made when `created` is given, and the
// folder that holds each goes into `made_in`.
Status walk_folders(const ProjectDir& dir, std::deque<std::string> pending, Links links, Position& pos, int& hops,
                    std::vector<std::string>* created, FlushGroup* made_in = nullptr) {
  // Each round takes one component and does one of three things: steps up, puts a link's target in
  // front of the queue, or enters a folder. On success `pos` stands in the last folder, on failure
  // wherever the walk stopped.
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const std::string shown = join_name(pos.path(), name);
    if (name == "..") {
      if (links == Links::None) return os_failure(EINVAL);
      // Stepping up from the root would leave the project, whether the ".." came from the caller's
      // path or from a link.
      if (pos.names.empty()) return leads_outside(shown);
      pos.fds.pop_back();
      pos.names.pop_back();
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link itself and not its target, so the fstat below judges the
    // very entry that is then read or entered, with no second lookup of the name.
    UniqueFd fd(::openat(pos.fd(dir), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT && created) {
      // EEXIST means someone else made the entry in between: it is used like one that was there
      // before, but not listed in `created`.
      if (::mkdirat(pos.fd(dir), name.c_str(), 0777) == 0) {
        created->push_back(shown);
        if (made_in) made_in->add_folder(pos.fd(dir));
      } else if (errno != EEXIST) {
        return os_failure(errno);
      }
      // mkdirat gives no descriptor, so the name is opened again. Whatever stands there now, even
      // a link, goes through the same checks as an old entry.
      fd = UniqueFd(::openat(pos.fd(dir), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid()) return os_failure(errno);
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return os_failure(errno);
    if (S_ISLNK(st.st_mode)) {
      if (links == Links::None) return link_refused(shown);
      // The count is shared by all walks for one path, so links met while following other links
      // add up: 40 pass and the 41st fails, which ends a loop of links.
      if (++hops > kMaxLinkHops) return os_failure(ELOOP);
      if (auto taken = take_link(dir, fd.fd, shown, pos, pending); !taken) return taken;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
    pos.fds.push_back(std::move(fd));
    pos.names.push_back(std::move(name));
  }
  return {};
}

// The last component of a path as the name of the entry it names; a path
// that ends in ".." (or names the root) has none.
Result<std::string> settle_last(std::deque<std::string>& parts) {
  // Takes the name off `parts`, which is left holding only the folders: "a/b/c" gives "c" and
  // leaves a, b.
  if (!parts.empty() && parts.back() != "..") {
    std::string name = std::move(parts.back());
    parts.pop_back();
    return name;
  }
  return os_failure(EINVAL);
}

// Takes the innermost descriptor out of `pos` but leaves the names, which the path still needs;
// `pos` must not be walked further afterwards. At the root a duplicate is handed out, so the
// project's own descriptor stays open.
Result<Parent> parent_from(const ProjectDir& dir, Position& pos, std::string name) {
  Parent out;
  out.dir = pos.fds.empty() ? duplicate(dir.fd.fd) : std::move(pos.fds.back());
  if (!out.dir.valid()) return os_failure(errno);
  out.path = join_name(pos.path(), name);
  out.name = std::move(name);
  return out;
}

// With `follow_last` the result names the final target, not the link. For "docs/cur" linking to
// "../v2/readme" the walk stands in docs, takes "readme" as the new name, walks "..", "v2", and
// answers the path "v2/readme".
Result<Parent> walk_to_parent(const ProjectDir& dir, std::string_view rel, Links links, bool follow_last) {
  auto parts = split(rel);
  Position pos;
  int hops = 0;
  auto name = settle_last(parts);
  if (!name) return name.failure();
  if (auto walked = walk_folders(dir, std::move(parts), links, pos, hops, nullptr); !walked) return walked.failure();
  while (follow_last) {
    UniqueFd fd(::openat(pos.fd(dir), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      // A missing last entry is no error: the caller may be about to create it. For a dangling
      // link this gives the place its target would have.
      if (errno == ENOENT) break;
      return os_failure(errno);
    }
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0) return os_failure(errno);
    if (!S_ISLNK(st.st_mode)) break;
    const std::string shown = join_name(pos.path(), *name);
    if (links == Links::None) return link_refused(shown);
    if (++hops > kMaxLinkHops) return os_failure(ELOOP);
    std::deque<std::string> target;
    if (auto taken = take_link(dir, fd.fd, shown, pos, target); !taken) return taken.failure();
    // A target ending in ".." or naming the root itself is a folder seen
    // from inside: walk into it, then step out to its holder.
    if (target.empty() || target.back() == "..") {
      if (auto walked = walk_folders(dir, std::move(target), links, pos, hops, nullptr); !walked) {
        return walked.failure();
      }
      // For a link to ".." in a/b the walk ends in a; its name becomes "a" and the position the
      // root. When the walk ends at the root itself there is no holder within the project, hence
      // EINVAL.
      if (pos.names.empty()) return os_failure(EINVAL);
      name = std::move(pos.names.back());
      pos.names.pop_back();
      pos.fds.pop_back();
      continue;
    }
    name = std::move(target.back());
    target.pop_back();
    if (auto walked = walk_folders(dir, std::move(target), links, pos, hops, nullptr); !walked) return walked.failure();
  }
  return parent_from(dir, pos, std::move(*name));
}

// A descriptor opened at the end of a path: openat2 when the path has no
// link, else the walk. `flags` gets O_NOFOLLOW for the final open.
Result<Opened> open_at_end(const ProjectDir& dir, std::string_view rel, Links links, int flags) {
  const auto parts = split(rel);
  if (parts.empty()) {
    // The project's descriptor is an O_PATH one, which cannot be read or listed, so the root is
    // opened afresh through ".".
    UniqueFd fd(::openat(dir.fd.fd, ".", flags | O_CLOEXEC));
    if (!fd.valid()) return os_failure(errno);
    return Opened{std::move(fd), std::string()};
  }
  if (!has_dot_dot(parts)) {
    const int fd = open_beneath(dir.fd.fd, join(parts, parts.size()), flags);
    if (fd >= 0) return Opened{UniqueFd(fd), join(parts, parts.size())};
    // These three codes mean that the walk must decide. Others, such as ENOENT or EACCES, are
    // answers about the path itself and are final.
    if (fd != -ENOSYS && fd != -ELOOP && fd != -EXDEV) return os_failure(-fd);
  }
  // A link somewhere, or no openat2: the walk decides what the links allow.
  for (int tries = 0;; ++tries) {
    auto parent = walk_to_parent(dir, rel, links, true);
    if (!parent) return parent.failure();
    UniqueFd fd(::openat(parent->dir.fd, parent->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return Opened{std::move(fd), std::move(parent->path)};
    const int err = errno;
    // The entry became a link after the walk looked at it: look again.
    struct stat st{};
    // O_NOFOLLOW on a link gives ELOOP, or ENOTDIR when O_DIRECTORY is asked for as well. ENOTDIR
    // also comes from a plain file, so the entry is looked at before trying again.
    const bool now_link = (err == ELOOP || err == ENOTDIR) &&
                          ::fstatat(parent->dir.fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(st.st_mode);
    if (!now_link || tries >= kMaxLinkHops) return os_failure(err);
  }
}

}  // namespace

// Links in the root path itself are followed here, once. Later lookups start from the descriptor,
// so they stay in this folder even if it is renamed. A failing realpath only leaves
// `canonical_root` empty, which below_root skips.
Result<ProjectDir> open_project_dir(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_failure(errno);
  ProjectDir dir;
  dir.fd = std::move(fd);
  dir.root = root;
  std::unique_ptr<char, void (*)(void*)> real(::realpath(root.c_str(), nullptr), &std::free);
  if (real) dir.canonical_root = real.get();
  return dir;
}

// Works on the text alone: "a/b/c" gives "a/b", and "a" gives the empty string, which stands for
// the root.
std::string parent_folder_of(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// Built from the root as the user gave it, without looking at the disk or resolving links, so it
// serves for display and not for opening.
fs::path shown_path(const ProjectDir& dir, std::string_view rel) {
  fs::path out = dir.root;
  for (const auto& part : split(rel)) out /= part;
  return out;
}

Result<Opened> open_folder(const ProjectDir& dir, std::string_view rel, Links links) {
  return open_at_end(dir, rel, links, O_RDONLY | O_DIRECTORY);
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOCTTY keeps a terminal
// from becoming the process's controlling one.
Result<Opened> open_file(const ProjectDir& dir, std::string_view rel, Links links) {
  return open_at_end(dir, rel, links, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

Result<std::string> read_whole(const ProjectDir& dir, std::string_view rel, Links links) {
  auto opened = open_file(dir, rel, links);
  if (!opened) return opened.failure();
  return read_all_from(opened->fd.fd);
}

// Only the folders before the last component are resolved. The last entry itself is not looked at:
// it may be missing, or be a link that the caller then renames or removes as such.
Result<Parent> open_parent(const ProjectDir& dir, std::string_view rel, Links links) {
  auto parts = split(rel);
  if (parts.empty() || parts.back() == "..") return os_failure(EINVAL);
  if (!has_dot_dot(parts)) {
    const std::string name = parts.back();
    const std::string path = join(parts, parts.size());
    // With a single component the holder is the root, and openat2 has no path to resolve, so a
    // duplicate of the root's descriptor serves.
    if (parts.size() == 1) {
      UniqueFd root = duplicate(dir.fd.fd);
      if (!root.valid()) return os_failure(errno);
      return Parent{std::move(root), name, path};
    }
    const int fd = open_beneath(dir.fd.fd, join(parts, parts.size() - 1), O_PATH | O_DIRECTORY);
    if (fd >= 0) return Parent{UniqueFd(fd), name, path};
    if (fd != -ENOSYS && fd != -ELOOP && fd != -EXDEV) return os_failure(-fd);
  }
  return walk_to_parent(dir, rel, links, false);
}

Result<Parent> open_parent_of_target(const ProjectDir& dir, std::string_view rel, Links links) {
  auto parent = open_parent(dir, rel, links);
  if (!parent) return parent;
  struct stat st{};
  // The second walk is needed only when the last entry is a link. When it is missing or cannot be
  // examined, the parent already found is the answer.
  if (::fstatat(parent->dir.fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
    return parent;
  }
  return walk_to_parent(dir, rel, links, true);
}

Result<struct stat> stat_entry(const ProjectDir& dir, std::string_view rel, Links links, bool follow_last) {
  struct stat st{};
  if (split(rel).empty()) {
    if (::fstat(dir.fd.fd, &st) != 0) return os_failure(errno);
    return st;
  }
  // With `follow_last` the parent is already that of the final target, so the lookup below need
  // not follow links in either case.
  auto parent = follow_last ? open_parent_of_target(dir, rel, links) : open_parent(dir, rel, links);
  if (!parent) return parent.failure();
  if (::fstatat(parent->dir.fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
  return st;
}

Result<std::vector<FolderEntry>> list_open_folder(int folder_fd) {
  // A descriptor of its own: readdir moves its offset.
  const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), &::closedir);
  // Once fdopendir succeeds the listing owns the descriptor and closes it; when it fails the
  // descriptor is still ours to close, with errno saved first because close may change it.
  if (!listing) {
    const int err = errno;
    ::close(fd);
    return os_failure(err);
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return os_failure(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report types in their listings. An entry that cannot be examined,
    // say because it is gone by now, stays DT_UNKNOWN and is still listed.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    entries.push_back(FolderEntry{std::string(name), type});
  }
  return entries;
}

Result<std::vector<FolderEntry>> list_folder(const ProjectDir& dir, std::string_view rel, Links links) {
  auto folder = open_folder(dir, rel, links);
  if (!folder) return folder.failure();
  return list_open_folder(folder->fd.fd);
}

// Makes the last folder only: a missing parent fails with ENOENT and an existing entry with
// EEXIST, unlike make_folders, which accepts folders already there.
Status make_folder(const ProjectDir& dir, std::string_view rel, Links links) {
  auto parent = open_parent(dir, rel, links);
  if (!parent) return parent.failure();
  if (::mkdirat(parent->dir.fd, parent->name.c_str(), 0777) != 0) return os_failure(errno);
  return flush_folder(parent->dir.fd);
}

Result<Opened> make_folders(const ProjectDir& dir, std::string_view rel, Links links, std::vector<std::string>* created,
                            FlushGroup* parents_later) {
  auto parts = split(rel);
  if (has_dot_dot(parts)) return os_failure(EINVAL);
  if (!parts.empty()) {
    const int fd = open_beneath(dir.fd.fd, join(parts, parts.size()), O_PATH | O_DIRECTORY);
    if (fd >= 0) return Opened{UniqueFd(fd), join(parts, parts.size())};
    // ENOENT also goes on to the walk here, since making the missing folders is the point.
    if (fd != -ENOSYS && fd != -ELOOP && fd != -EXDEV && fd != -ENOENT) return os_failure(-fd);
  }
  Position pos;
  int hops = 0;
  std::vector<std::string> made;
  FlushGroup made_in;
  auto walked = walk_folders(dir, std::move(parts), links, pos, hops, &made, parents_later ? parents_later : &made_in);
  // Copied before the failures are looked at, so that after a walk that broke off halfway the
  // caller still learns which folders were made.
  if (created) created->insert(created->end(), made.begin(), made.end());
  // Each new folder's name is durable before anything is put in it, unless
  // the caller's group flushes it with the rest of its change.
  auto flushed = flush_all(made_in);
  if (!walked) return walked.failure();
  if (!flushed) return flushed.failure();
  Opened out;
  out.fd = pos.fds.empty() ? duplicate(dir.fd.fd) : std::move(pos.fds.back());
  if (!out.fd.valid()) return os_failure(errno);
  out.path = pos.path();
  return out;
}

// The moved-from name must be truly empty, which a plain string move does not promise; otherwise
// the old object's destructor would delete the temp file the new one now owns.
TempBeside::TempBeside(TempBeside&& other) noexcept
    : dir_fd(other.dir_fd),
      name(std::move(other.name)),
      temp_name(std::exchange(other.temp_name, std::string())),
      fd(std::move(other.fd)) {}

// A name still set means the temp was never renamed into place, so it is deleted. `dir_fd` is
// borrowed and not closed here; the folder must stay open for as long as this object lives.
TempBeside::~TempBeside() {
  fd.reset();
  if (!temp_name.empty()) ::unlinkat(dir_fd, temp_name.c_str(), 0);
}

Result<TempBeside> create_temp_beside(int dir_fd, std::string name, std::optional<mode_t> keep_mode, TempStyle style) {
  TempBeside temp;
  temp.dir_fd = dir_fd;
  auto& counter = style == TempStyle::Store ? store_write_counter : document_write_counter;
  for (int taken = 0;; ++taken) {
    // Each attempt uses up a number, so threads sharing a counter get different candidates and a
    // taken name is not tried again.
    const std::uint64_t number = counter.fetch_add(1);
    const std::string candidate = style == TempStyle::Store
                                      ? store_temp_name(name, ::getpid(), number)
                                      : document_temp_name(name, ::getpid(), number, kMaxNameBytes);
    // O_EXCL turns a taken name into EEXIST, so another file is never written over. Without
    // `keep_mode` the file gets 0666 less the umask, like any new file.
    const int fd = ::openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            keep_mode ? 0600 : 0666);
    if (fd >= 0) {
      temp.fd = UniqueFd(fd);
      temp.temp_name = std::move(candidate);
      break;
    }
    if (errno != EEXIST || taken + 1 >= kMaxTakenTempNames) return os_failure(errno);
  }
  temp.name = std::move(name);
  // Created private, then given the replaced file's permissions.
  if (keep_mode && ::fchmod(temp.fd.fd, *keep_mode & 07777) != 0) return os_failure(errno);
  return temp;
}

namespace {

// The contents written and flushed to disk, the temp file closed.
Status finish_temp(TempBeside& temp, std::string_view contents) {
  // Write, flush, close, and only then the callers' rename: the final name then cannot come to
  // stand for half-written contents after a crash.
  if (const int err = write_all(temp.fd.fd, contents); err != 0) return os_failure(err);
  if (::fsync(temp.fd.fd) != 0) return os_failure(errno);
  // The descriptor is taken out first, so that UniqueFd does not close the number a second time.
  // The result is checked because some file systems report a failed write only at close.
  if (::close(std::exchange(temp.fd.fd, -1)) != 0) return os_failure(errno);
  return {};
}

// The folder of a name just placed: into the caller's group, or flushed now.
Status settle_folder(int dir_fd, FlushGroup* later) {
  if (!later) return flush_folder(dir_fd);
  later->add_folder(dir_fd);
  return {};
}

}  // namespace

// Answers 0 or the errno, not a Status. EEXIST means that the target name is taken, be it by a
// link that leads nowhere.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace form: test, then move.
  struct stat st{};
  if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
}

Status replace_with(TempBeside& temp, std::string_view contents, ReplaceStep* failed_at, FlushGroup* later) {
  // The step is set before it is tried, so after a failure it names the one that failed. At
  // FolderFlush the new contents are already in place.
  if (failed_at) *failed_at = ReplaceStep::Write;
  if (auto finished = finish_temp(temp, contents); !finished) return finished;
  if (failed_at) *failed_at = ReplaceStep::Rename;
  if (::renameat(temp.dir_fd, temp.temp_name.c_str(), temp.dir_fd, temp.name.c_str()) != 0) return os_failure(errno);
  // The temp name no longer exists; clearing it keeps the destructor from unlinking whatever may
  // carry that name later.
  temp.temp_name.clear();
  if (failed_at) *failed_at = ReplaceStep::FolderFlush;
  return settle_folder(temp.dir_fd, later);
}

Status replace_all_with(std::vector<TempBeside>& temps, const std::vector<std::string_view>& contents, size_t* failed,
                        ReplaceStep* failed_at, FlushGroup* alongside, FlushGroup* folders_later) {
  // Reports which temp failed and at what step; both outputs are optional and stay untouched on
  // success.
  const auto failure = [&](size_t i, ReplaceStep step, int err) {
    if (failed) *failed = i;
    if (failed_at) *failed_at = step;
    return os_failure(err);
  };
  FlushGroup group;
  // Files the caller wants flushed with this change are taken over, leaving its group empty, and
  // go to disk in the same round as the temps.
  if (alongside) group = std::exchange(*alongside, FlushGroup{});
  for (size_t i = 0; i < temps.size(); ++i) {
    // contents[i] belongs to temps[i], so `contents` needs at least as many entries as `temps`.
    if (const int err = write_all(temps[i].fd.fd, contents[i]); err != 0) return failure(i, ReplaceStep::Write, err);
    group.add(std::move(temps[i].fd));
  }
  // Nothing has been renamed yet, so a failure up to here leaves every old file as it was. The
  // group does not tell which file failed, so index 0 is reported.
  if (auto flushed = flush_all(group); !flushed) return failure(0, ReplaceStep::Write, flushed.error_code());
  // One flush per folder, all at once, after the last rename.
  FlushGroup folders_now;
  FlushGroup& folders = folders_later ? *folders_later : folders_now;
  // The renames are atomic one by one, not as a set: when number i fails, those before it have
  // already replaced their files, and the rest are deleted with their temps.
  for (size_t i = 0; i < temps.size(); ++i) {
    TempBeside& temp = temps[i];
    if (::renameat(temp.dir_fd, temp.temp_name.c_str(), temp.dir_fd, temp.name.c_str()) != 0) {
      (void)flush_all(folders_now);
      return failure(i, ReplaceStep::Rename, errno);
    }
    temp.temp_name.clear();
    folders.add_folder(temp.dir_fd);
  }
  // When the caller gave `folders_later`, this group is empty and the folders are left for the
  // caller to flush.
  if (auto flushed = flush_all(folders_now); !flushed) {
    if (failed) *failed = 0;
    if (failed_at) *failed_at = ReplaceStep::FolderFlush;
    return flushed;
  }
  return {};
}

// Like replace_with, but an existing entry makes it fail with EEXIST. The temp name is then still
// set, so the destructor deletes the temp file.
Status place_new_with(TempBeside& temp, std::string_view contents, FlushGroup* later) {
  if (auto finished = finish_temp(temp, contents); !finished) return finished;
  if (const int err = rename_no_replace(temp.dir_fd, temp.temp_name.c_str(), temp.dir_fd, temp.name.c_str())) {
    return os_failure(err);
  }
  temp.temp_name.clear();
  return settle_folder(temp.dir_fd, later);
}

Status replace_file(const ProjectDir& dir, std::string_view rel, std::string_view contents, Links links) {
  auto parent = open_parent(dir, rel, links);
  if (!parent) return parent.failure();
  // `parent` is declared before `temp` and so outlives it, which the destructor's unlink through
  // the borrowed descriptor needs. The replaced file's permissions are not kept, and a link of
  // that name is itself replaced.
  auto temp = create_temp_beside(parent->dir.fd, parent->name, std::nullopt, TempStyle::Store);
  if (!temp) return temp.failure();
  return replace_with(*temp, contents);
}

// Neither last component is followed: a link is moved as a link, and a link at `to` counts as an
// existing entry.
Status rename_entry(const ProjectDir& dir, std::string_view from, std::string_view to, Links links, bool replace) {
  auto source = open_parent(dir, from, links);
  if (!source) return source.failure();
  auto target = open_parent(dir, to, links);
  if (!target) return target.failure();
  const char* from_name = source->name.c_str();
  const char* to_name = target->name.c_str();
  if (replace) {
    if (::renameat(source->dir.fd, from_name, target->dir.fd, to_name) != 0) return os_failure(errno);
  } else if (const int err = rename_no_replace(source->dir.fd, from_name, target->dir.fd, to_name)) {
    return os_failure(err);
  }
  // A move between folders changes both, so both are flushed.
  return flush_both_folders(source->dir.fd, target->dir.fd);
}

Status flush_both_folders(int from_dir, int to_dir) {
  FlushGroup folders;
  folders.add_folder(from_dir);
  folders.add_folder(to_dir);
  return flush_all(folders);
}

// The removal is not flushed, so it may be undone by a crash soon after. A link is removed itself,
// not its target.
Status remove_file(const ProjectDir& dir, std::string_view rel, Links links) {
  auto parent = open_parent(dir, rel, links);
  if (!parent) return parent.failure();
  if (::unlinkat(parent->dir.fd, parent->name.c_str(), 0) != 0) return os_failure(errno);
  return {};
}

Status remove_folder(const ProjectDir& dir, std::string_view rel, Links links) {
  auto parent = open_parent(dir, rel, links);
  if (!parent) return parent.failure();
  // AT_REMOVEDIR takes only an empty folder; one with entries fails and keeps them.
  if (::unlinkat(parent->dir.fd, parent->name.c_str(), AT_REMOVEDIR) != 0) return os_failure(errno);
  return {};
}

// Works depth first, with one folder descriptor open per level, and stops at the first failure,
// leaving the rest in place. An entry that is already gone counts as removed, so it can be run
// again after a failure.
Status remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return os_failure(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW matters because the name may have changed since the check above: without it, a
    // link put there would have its target's contents deleted.
    UniqueFd folder(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) {
      auto entries = list_open_folder(folder.fd);
      if (!entries) return entries.failure();
      for (const auto& entry : *entries) {
        if (auto removed = remove_tree_at(folder.fd, entry.name); !removed) return removed;
      }
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_failure(errno);
      return {};
    }
    // Swapped for a link or a file since: that entry goes, nothing it names.
    if (errno != ELOOP && errno != ENOTDIR) return os_failure(errno);
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return os_failure(errno);
  return {};
}

Status remove_tree(const ProjectDir& dir, std::string_view rel, Links links) {
  auto parent = open_parent(dir, rel, links);
  if (!parent) {
    // A missing parent means that the tree is missing too, which is the wanted end state.
    if (parent.error_code() == ENOENT) return {};
    return parent.failure();
  }
  return remove_tree_at(parent->dir.fd, parent->name);
}

// Turning it off again does not bring openat2 back once the kernel has been found to lack it.
void use_component_walk_only(bool on) { walk_only.store(on, std::memory_order_relaxed); }

}  // namespace velna
