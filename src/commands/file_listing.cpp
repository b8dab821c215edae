// Listing project folders and reading project files.
#include <dirent.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "encoding/case_map.hpp"
#include "encoding/text_file.hpp"
#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/fs_paths.hpp"
#include "platform/memory_advice.hpp"
#include "platform/project_dir.hpp"
#include "platform/resources.hpp"
#include "records/json/writer.hpp"
#include "state/walkers.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// One entry of a listed folder. A listing of 10,000 files is read by a
// fresh process at every call from outside, where each 4 KB of new memory
// costs a page fault: the record stays small, and the listing's tree keeps
// these records themselves.
struct ListedEntry {
  std::string name;  // as UTF-8 text
  // The name's bytes as the file system holds them, only when they are not
  // `name` (not UTF-8).
  std::unique_ptr<std::string> other_raw_name;
  bool is_directory = false;
  bool is_link = false;
  // In a listed tree: the index of this subfolder's own listing, or -1 when
  // it was not entered (a link out of the project, a loop, a folder already
  // shown through another link, the depth limit: null children).
  std::int32_t folder = -1;
};

const std::string& raw_name_of(const ListedEntry& e) { return e.other_raw_name ? *e.other_raw_name : e.name; }

constexpr size_t kListingBufferBytes = 64 * 1024;

Failure unreadable_folder(int err) { return fail(fmt::format("Failed to read directory: {}", os_error_text(err))); }

// The visible entries of the open folder (names beginning with "." are left
// out), read from its descriptor's own offset; an entry that cannot be
// examined is passed over.
Result<std::vector<ListedEntry>> read_folder(int folder_fd) {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kListingBufferBytes);
  std::vector<ListedEntry> out;
  std::string name_buffer;
  for (;;) {
    const ssize_t n = ::getdents64(folder_fd, buffer.get(), kListingBufferBytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable_folder(errno);
    }
    if (n == 0) break;
    // Room for the batch at once (a record takes 24 bytes and the name),
    // rather than regrowing a folder of thousands entry by entry.
    out.reserve(out.size() + static_cast<size_t>(n) / 32 + 1);
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += d->d_reclen;
      const std::string_view raw = d->d_name;
      if (raw.empty() || raw.front() == '.') continue;
      ListedEntry e;
      e.name = name_as_text(raw, name_buffer);
      if (e.name != raw) e.other_raw_name = std::make_unique<std::string>(raw);
      e.is_directory = d->d_type == DT_DIR;
      if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(folder_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        e.is_link = S_ISLNK(st.st_mode);
        // A link counts as what it points at; one whose target is missing is
        // a file. Only its kind is asked: what it leads to is opened, if at
        // all, beneath the root.
        if (e.is_link && ::fstatat(folder_fd, d->d_name, &st, 0) != 0) st.st_mode = S_IFREG;
        e.is_directory = S_ISDIR(st.st_mode);
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

// A subfolder met in a listing, opened beside it without following a link
// (ELOOP or ENOTDIR when it was swapped for a link since).
UniqueFd open_subfolder(int parent_fd, const std::string& raw_name) {
  return UniqueFd(::openat(parent_fd, raw_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Left to the walk itself, which opens such a folder beneath the root: one
// swapped for a link, or one met while descriptors ran short.
bool left_to_walk(int err) { return err == ELOOP || err == ENOTDIR || err == EMFILE || err == ENFILE; }

std::optional<FolderId> folder_id(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// Folders first, then by the lower-cased name compared as bytes; ties keep
// the order of the listing.
template <class Node>
void sort_siblings(std::vector<Node>& nodes) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(lowercase_full(nodes[i].name), i);
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (nodes[a].is_directory != nodes[b].is_directory) return nodes[a].is_directory;
    return keys[a].first < keys[b].first;
  });
  // Each place takes the node `order` names for it, cycle by cycle, in place.
  constexpr size_t kPlaced = std::numeric_limits<size_t>::max();
  for (size_t start = 0; start < nodes.size(); ++start) {
    if (order[start] == kPlaced) continue;
    Node held = std::move(nodes[start]);
    for (size_t at = start;;) {
      const size_t from = std::exchange(order[at], kPlaced);
      if (from == start) {
        nodes[at] = std::move(held);
        break;
      }
      nodes[at] = std::move(nodes[from]);
      at = from;
    }
  }
}

std::string child_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

struct ListedFolder {
  ProjectDir dir;
  UniqueFd fd;             // the folder, opened beneath the root
  std::string raw_rel;     // its path below the root as asked, "" for the root
  std::string rel_prefix;  // the same as text
};

// The checks of the listings: text checks on the subpath, then the folder
// opened beneath the root (links followed only while they stay inside).
Result<ListedFolder> listed_folder(AppState& state, const std::optional<std::string>& subpath) {
  auto root = project_root(state);
  if (!root) return root.failure();
  const std::string sub = subpath.value_or("");
  if (auto st = check_relative_path(sub); !st) return st.failure();
  if (names_app_file(fs::path(sub))) return fail(std::string(kAppFilesRefused));
  const fs::path joined = join_project_path(*root, sub);
  const auto below = relative_below(*root, joined);
  if (!below) return fail(std::string(kPathEscapeDetected));
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  auto folder = open_folder(*dir, below->native(), Links::Inside);
  if (!folder) {
    const int err = folder.error_code();
    if (err == EXDEV) return fail(std::string(kPathEscapeDetected));
    if (err == ENOENT || err == ELOOP) return fail(fmt::format("Path does not exist: {}", joined.native()));
    return unreadable_folder(err);
  }
  if (names_app_file(folder->path)) return fail(std::string(kAppFilesRefused));
  ListedFolder out{std::move(*dir), std::move(folder->fd), below->native(), path_text(*below)};
  return out;
}

// ---------------------------------------------------------------- the tree

// The tree as the walk met it: every listed folder's entries, sorted, with
// `folder` set on the subfolders entered.
using ListedTree = std::vector<std::vector<ListedEntry>>;

// A folder's listing and identity, read ahead.
struct AheadListing {
  Result<std::vector<ListedEntry>> entries;
  FolderId id;
};

// The listings of the folders below the start, read ahead on several threads
// while the tree is large. Only folders reached through real folders (not
// links) are read ahead, each opened beside its parent without following a
// link: which link to a folder is walked depends on the walk order, so those
// stay with the walk itself, as does a folder swapped for a link meanwhile.
// Keyed by the folder's raw path below the root.
using FolderListings = std::unordered_map<std::string, AheadListing>;

// More threads than this only add start-up and contention in the kernel
// (measured on trees of 10,000 and 100,000 files).
constexpr unsigned kMaxListingThreads = 4;

std::string child_rel(const std::string& folder, const std::string& raw_name) {
  return folder.empty() ? raw_name : folder + "/" + raw_name;
}

FolderListings read_ahead(const std::shared_ptr<UniqueFd>& start, const std::string& start_rel,
                          const std::vector<ListedEntry>& top, std::uint32_t max_depth) {
  FolderListings listings;
  if (max_depth == 0) return listings;
  // A parent stays open while a subfolder of it is still to be opened.
  struct Pending {
    std::shared_ptr<UniqueFd> parent;
    std::string raw_name;
    std::string rel;
    std::uint32_t depth;
  };
  std::vector<Pending> queue;
  for (const auto& e : top) {
    if (e.is_directory && !e.is_link) {
      queue.push_back(Pending{start, raw_name_of(e), child_rel(start_rel, raw_name_of(e)), 1});
    }
  }
  if (queue.empty()) return listings;
  std::mutex mutex;
  std::condition_variable more;
  size_t busy = 0;
  auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      more.wait(lock, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) return;  // nothing queued and nobody listing: done
      Pending next = std::move(queue.back());
      queue.pop_back();
      ++busy;
      lock.unlock();
      UniqueFd opened = open_subfolder(next.parent->fd, next.raw_name);
      const int open_error = opened.valid() ? 0 : errno;
      auto fd = std::make_shared<UniqueFd>(std::move(opened));
      next.parent.reset();
      std::optional<AheadListing> listed;
      std::vector<Pending> below;
      if (open_error == 0) {
        const auto id = folder_id(fd->fd);
        listed.emplace(AheadListing{id ? read_folder(fd->fd) : unreadable_folder(errno), id.value_or(FolderId{})});
        if (listed->entries && next.depth < max_depth) {
          for (const auto& e : *listed->entries) {
            if (e.is_directory && !e.is_link) {
              below.push_back(Pending{fd, raw_name_of(e), child_rel(next.rel, raw_name_of(e)), next.depth + 1});
            }
          }
        }
      } else if (!left_to_walk(open_error)) {
        listed.emplace(AheadListing{unreadable_folder(open_error), FolderId{}});
      }
      fd.reset();
      lock.lock();
      if (listed) listings.emplace(std::move(next.rel), std::move(*listed));
      for (auto& p : below) queue.push_back(std::move(p));
      --busy;
      // One thread woken per further folder (this one takes the next);
      // everybody only once the work is done.
      if (queue.empty() && busy == 0) {
        more.notify_all();
      } else {
        for (size_t i = 1; i < below.size() && i < kMaxListingThreads; ++i) more.notify_one();
      }
    }
  };
  const unsigned wanted = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxListingThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < wanted; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {
      break;  // fewer threads: only slower
    }
  }
  work();
  for (auto& t : threads) t.join();
  return listings;
}

struct TreeWalk {
  const ProjectDir& dir;
  WalkTrail trail;
  std::uint32_t max_depth;
  FolderListings listings;
  ListedTree tree;
};

// A subfolder the read-ahead did not list (met through a link, swapped for
// one, or below one): opened beneath the root by its path, links followed
// only while they stay inside and never into Velna's own files. None when it
// is not to be entered; a real folder that cannot be read fails the tree.
Result<std::optional<AheadListing>> list_unread_folder(TreeWalk& walk, const std::string& rel, bool is_link) {
  auto opened = open_folder(walk.dir, rel, Links::Inside);
  if (!opened) {
    const int err = opened.error_code();
    if (is_link || err == EXDEV || err == ELOOP) return std::optional<AheadListing>();
    return unreadable_folder(err);
  }
  const auto id = folder_id(opened->fd.fd);
  if (!id || names_app_file(opened->path)) return std::optional<AheadListing>();
  if (enter_folder_id(walk.trail, *id, is_link) != FolderVisit::Enter) return std::optional<AheadListing>();
  auto entries = read_folder(opened->fd.fd);
  if (!entries) {
    leave_folder(walk.trail);
    return entries.failure();
  }
  return std::optional<AheadListing>(AheadListing{std::move(entries), *id});
}

// Lists the folder at `rel` (given its entries) and, depth first in listing
// order, the folders below it; the first folder that cannot be read fails
// the whole tree.
Result<std::int32_t> list_level(TreeWalk& walk, const std::string& rel, std::vector<ListedEntry> entries,
                                std::uint32_t depth) {
  const auto index = static_cast<std::int32_t>(walk.tree.size());
  walk.tree.emplace_back();
  // Subfolders are entered in listing order (which of several links to one
  // folder shows it depends on it); the siblings are sorted after.
  for (auto& e : entries) {
    if (!e.is_directory || depth >= walk.max_depth) continue;
    std::string full = child_rel(rel, raw_name_of(e));
    std::optional<std::vector<ListedEntry>> below;
    const auto ahead = e.is_link ? walk.listings.end() : walk.listings.find(full);
    if (ahead != walk.listings.end()) {
      if (!ahead->second.entries) return ahead->second.entries.failure();
      if (enter_folder_id(walk.trail, ahead->second.id, false) == FolderVisit::Enter) {
        below = std::move(*ahead->second.entries);
      }
    } else {
      auto unread = list_unread_folder(walk, full, e.is_link);
      if (!unread) return unread.failure();
      if (*unread) below = std::move(*(*unread)->entries);
    }
    if (below) {
      auto child = list_level(walk, full, std::move(*below), depth + 1);
      leave_folder(walk.trail);
      if (!child) return child.failure();
      e.folder = *child;
    }
  }
  sort_siblings(entries);
  walk.tree[static_cast<size_t>(index)] = std::move(entries);
  return index;
}

Result<ListedTree> list_tree(AppState& state, const std::optional<std::string>& subpath,
                             std::optional<std::uint32_t> max_depth, std::string& rel_prefix) {
  auto listed = listed_folder(state, subpath);
  if (!listed) return listed.failure();
  auto start = std::make_shared<UniqueFd>(std::move(listed->fd));
  const auto id = folder_id(start->fd);
  if (!id) return unreadable_folder(errno);
  auto entries = read_folder(start->fd);
  if (!entries) return entries.failure();
  const std::uint32_t depth_limit = max_depth.value_or(std::numeric_limits<std::uint32_t>::max());
  TreeWalk walk{listed->dir, WalkTrail{std::nullopt, {*id}, {}}, depth_limit,
                read_ahead(start, listed->raw_rel, *entries, depth_limit), {}};
  start.reset();
  auto top = list_level(walk, listed->raw_rel, std::move(*entries), 0);
  if (!top) return top.failure();
  rel_prefix = std::move(listed->rel_prefix);
  return std::move(walk.tree);
}

std::vector<FileTreeNode> tree_nodes(ListedTree& tree, size_t folder, const std::string& prefix) {
  std::vector<FileTreeNode> nodes;
  nodes.reserve(tree[folder].size());
  for (auto& e : tree[folder]) {
    FileTreeNode node;
    node.path = child_path(prefix, e.name);
    node.is_directory = e.is_directory;
    if (e.is_directory) {
      if (e.folder >= 0) node.children = tree_nodes(tree, static_cast<size_t>(e.folder), node.path);
    } else {
      node.is_editable = is_editable_path(e.name);
      node.is_viewable = is_viewable_kind(file_kind_for_path(e.name));
      node.children.emplace();
    }
    node.name = std::move(e.name);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The JSON text the record codec writes for the nodes, written straight into
// one buffer. `path` holds the folder's path and is restored on return.
void write_tree_json(const ListedTree& tree, size_t folder, std::string& path, std::string& out) {
  out += '[';
  bool first = true;
  const size_t path_size = path.size();
  for (const auto& e : tree[folder]) {
    if (!first) out += ',';
    first = false;
    if (path_size > 0) path += '/';
    path += e.name;
    out += "{\"path\":";
    json::append_escaped(out, path);
    out += ",\"name\":";
    json::append_escaped(out, e.name);
    if (e.is_directory) {
      out += ",\"is_directory\":true,\"is_editable\":false,\"is_viewable\":false,\"children\":";
      if (e.folder >= 0) {
        write_tree_json(tree, static_cast<size_t>(e.folder), path, out);
      } else {
        out += "null";
      }
    } else {
      out += ",\"is_directory\":false,\"is_editable\":";
      out += is_editable_path(e.name) ? "true" : "false";
      out += ",\"is_viewable\":";
      out += is_viewable_kind(file_kind_for_path(e.name)) ? "true" : "false";
      out += ",\"children\":[]";
    }
    out += '}';
    path.resize(path_size);
  }
  out += ']';
}

Result<std::string> read_from(const OpenedProjectFile& file) {
  struct stat st{};
  if (::fstat(file.fd.fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return fail("Not a regular file");
  }
  return read_all_from(file.fd.fd);
}

}  // namespace

Result<std::vector<FileEntry>> list_files(AppState& state, const std::optional<std::string>& subpath) {
  auto listed = listed_folder(state, subpath);
  if (!listed) return listed.failure();
  auto entries = read_folder(listed->fd.fd);
  if (!entries) return entries.failure();
  std::vector<FileEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    out.push_back(FileEntry{child_path(listed->rel_prefix, e.name), std::move(e.name), e.is_directory});
  }
  sort_siblings(out);
  return out;
}

Result<std::vector<FileTreeNode>> list_files_tree(AppState& state, const std::optional<std::string>& subpath,
                                                  std::optional<std::uint32_t> max_depth) {
  std::string prefix;
  auto tree = list_tree(state, subpath, max_depth, prefix);
  if (!tree) return tree.failure();
  return tree_nodes(*tree, 0, prefix);
}

Result<std::string> list_files_tree_json(AppState& state, const std::optional<std::string>& subpath,
                                         std::optional<std::uint32_t> max_depth) {
  std::string prefix;
  auto tree = list_tree(state, subpath, max_depth, prefix);
  if (!tree) return tree.failure();
  size_t entries = 0;
  for (const auto& folder : *tree) entries += folder.size();
  std::string out;
  reserve_backed(out, entries * (prefix.size() + 160));
  write_tree_json(*tree, 0, prefix, out);
  return out;
}

Result<std::string> read_file(AppState& state, const std::string& path) {
  return read_file_and_base(state, path, nullptr);
}

Result<std::string> read_file_and_base(AppState& state, const std::string& path, DocumentBase* base) {
  auto file = open_project_file(state, path);
  if (!file) return file.failure();
  const FileKind kind = file_kind_for_path(path);
  auto bytes = read_from(*file);
  if (bytes && base) {
    struct stat st{};
    if (::fstat(file->fd.fd, &st) != 0) return fail(fmt::format("Failed to read file: {}", os_error_text(errno)));
    *base = DocumentBase{true, st.st_dev, st.st_ino, st.st_mode, *bytes};
  }
  if (kind == FileKind::Text) {
    // Decided on the bytes of the handle that passed the checks, not by
    // opening the path a second time.
    if (!bytes) return fail(fmt::format("Failed to check file: Failed to read file: {}", bytes.error()));
    if (looks_binary(std::string_view(*bytes).substr(0, kBinarySniffBytes))) {
      return fail("Cannot open binary file as text");
    }
    return decode_text_bytes(std::move(*bytes), file->canonical.native());
  }
  if (!bytes) return fail(fmt::format("Failed to read file: {}", bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail("Failed to read file: stream did not contain valid UTF-8");
  return std::move(*bytes);
}

Result<std::string> get_file_text_hash(AppState& state, const std::string& path) {
  auto text = read_file(state, path);
  if (!text) return text.failure();
  return sha256_hex(*text);
}

Result<RawBytes> read_file_binary(AppState& state, const std::string& path) {
  auto file = open_project_file(state, path);
  if (!file) return file.failure();
  auto bytes = read_from(*file);
  if (!bytes) return fail(fmt::format("Failed to read file: {}", bytes.error()));
  return RawBytes{std::move(*bytes)};
}

Result<std::vector<std::string>> get_absolute_paths(AppState& state, const std::vector<std::string>& relative_paths) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No workspace open");
  std::optional<fs::path> canonical_root;
  std::vector<std::string> out;
  out.reserve(relative_paths.size());
  for (const auto& rel : relative_paths) {
    if (auto st = check_relative_path(rel); !st) return st.failure();
    if (names_app_file(fs::path(rel))) return fail(std::string(kAppFilesRefused));
    const fs::path joined = join_project_path(*root, rel);
    if (!relative_below(*root, joined)) return fail(std::string(kPathEscapeDetected));
    // The path need not exist; what exists of it must not lead out through a link.
    if (!canonical_root) {
      auto c = canonical_path(*root);
      if (!c) return fail(fmt::format("Invalid root: {}", c.error()));
      canonical_root = std::move(*c);
    }
    const auto resolved = resolved_path(joined);
    const auto inside = resolved ? relative_below(*canonical_root, *resolved) : std::nullopt;
    if (!inside) return fail(std::string(kPathEscapeDetected));
    if (names_app_file(*inside)) return fail(std::string(kAppFilesRefused));
    out.push_back(path_text(joined));
  }
  return out;
}

Result<std::string> get_drag_icon_path(const AppHandle& app) {
  if (app.resource_dir.empty()) return fail(fmt::format("Failed to resolve icon path: {}", kUnknownResourceDirText));
  for (const char* name : {"icons/32x32.png", "icons/icon.png"}) {
    const fs::path icon = app.resource_dir / name;
    if (path_metadata_ok(icon)) return path_text(icon);
  }
  return fail("No drag icon found");
}

}  // namespace velna
