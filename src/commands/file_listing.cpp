// Listing project folders and reading project files.
#include <dirent.h>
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
#include "platform/resources.hpp"
#include "records/json/writer.hpp"
#include "state/walkers.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

struct FolderEntry {
  std::string raw_name;  // the name's bytes as the file system holds them
  std::string name;      // as UTF-8 text
  bool is_directory = false;
  bool is_link = false;
};

// The folder's visible entries (names beginning with "." are left out); an
// entry that cannot be examined is passed over.
Result<std::vector<FolderEntry>> read_folder(const fs::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return fail(fmt::format("Failed to read directory: {}", os_error_text(errno)));
  std::vector<FolderEntry> out;
  std::string name_buffer;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) return fail(fmt::format("Failed to read directory: {}", os_error_text(errno)));
      break;
    }
    const std::string_view raw = d->d_name;
    if (raw.empty() || raw.front() == '.') continue;
    FolderEntry e;
    e.raw_name = raw;
    e.name = name_as_text(raw, name_buffer);
    e.is_directory = d->d_type == DT_DIR;
    if (d->d_type == DT_LNK || d->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      e.is_link = S_ISLNK(st.st_mode);
      // A link counts as what it points at; one whose target is missing is a file.
      if (e.is_link && ::fstatat(::dirfd(dir.get()), d->d_name, &st, 0) != 0) st.st_mode = S_IFREG;
      e.is_directory = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  return out;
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
  std::vector<Node> sorted;
  sorted.reserve(nodes.size());
  for (const size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

std::string child_path(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

struct ListedFolder {
  fs::path folder;         // the joined folder
  std::string rel_prefix;  // its path below the root as text, "" for the root
  fs::path canonical_root;
};

// The checks of the listings: text checks on the subpath, the folder must
// exist and resolve inside the root.
Result<ListedFolder> listed_folder(AppState& state, const std::optional<std::string>& subpath) {
  auto root = project_root(state);
  if (!root) return root.failure();
  const std::string sub = subpath.value_or("");
  if (auto st = check_relative_path(sub); !st) return st.failure();
  if (names_app_file(fs::path(sub))) return fail(std::string(kAppFilesRefused));
  ListedFolder out{join_project_path(*root, sub), {}, {}};
  const auto below = relative_below(*root, out.folder);
  if (!below) return fail(std::string(kPathEscapeDetected));
  if (!path_metadata_ok(out.folder)) return fail(fmt::format("Path does not exist: {}", out.folder.native()));
  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  const auto canonical = canonical_path(out.folder);
  const auto inside = canonical ? relative_below(*canonical_root, *canonical) : std::nullopt;
  if (!inside) return fail(std::string(kPathEscapeDetected));
  if (names_app_file(*inside)) return fail(std::string(kAppFilesRefused));
  out.rel_prefix = path_text(*below);
  out.canonical_root = std::move(*canonical_root);
  return out;
}

// ---------------------------------------------------------------- the tree

// The tree as the walk met it: every listed folder's entries in listing
// order; `folder` is the index of a subfolder's own listing, or -1 when it
// was not entered (a link out of the project, a loop, a folder already shown
// through another link, the depth limit: null children).
struct ListedEntry {
  std::string name;
  bool is_directory = false;
  std::int32_t folder = -1;
};
using ListedTree = std::vector<std::vector<ListedEntry>>;

// The listings of the folders below the start, read ahead on several threads
// while the tree is large. Only folders reached through real folders (not
// links) are read ahead: which link to a folder is walked depends on the
// walk order, so those stay with the walk itself. Keyed by the path the walk
// joins for the folder.
using FolderListings = std::unordered_map<std::string, Result<std::vector<FolderEntry>>>;

// More threads than this only add start-up and contention in the kernel
// (measured on trees of 10,000 and 100,000 files).
constexpr unsigned kMaxListingThreads = 4;

FolderListings read_ahead(const fs::path& start, const std::vector<FolderEntry>& top, std::uint32_t max_depth) {
  FolderListings listings;
  if (max_depth == 0) return listings;
  struct Pending {
    fs::path path;
    std::uint32_t depth;
  };
  std::vector<Pending> queue;
  for (const auto& e : top) {
    if (e.is_directory && !e.is_link) queue.push_back(Pending{start / e.raw_name, 1});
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
      auto entries = read_folder(next.path);
      std::vector<Pending> below;
      if (entries && next.depth < max_depth) {
        for (const auto& e : *entries) {
          if (e.is_directory && !e.is_link) below.push_back(Pending{next.path / e.raw_name, next.depth + 1});
        }
      }
      lock.lock();
      listings.emplace(next.path.native(), std::move(entries));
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
  WalkTrail trail;
  std::uint32_t max_depth;
  FolderListings listings;
  ListedTree tree;
};

// Lists `folder` (given its entries) and, depth first in listing order, the
// folders below it; the first folder that cannot be read fails the whole tree.
Result<std::int32_t> list_level(TreeWalk& walk, const fs::path& folder, std::vector<FolderEntry> entries,
                                std::uint32_t depth) {
  const auto index = static_cast<std::int32_t>(walk.tree.size());
  walk.tree.emplace_back();
  std::vector<ListedEntry> listed;
  listed.reserve(entries.size());
  for (auto& e : entries) {
    ListedEntry entry{std::move(e.name), e.is_directory, -1};
    if (e.is_directory && depth < walk.max_depth) {
      fs::path full = folder / e.raw_name;
      if (enter_folder(walk.trail, full, e.is_link) == FolderVisit::Enter) {
        const auto ahead = walk.listings.find(full.native());
        auto below = ahead != walk.listings.end() ? std::move(ahead->second) : read_folder(full);
        if (!below) {
          leave_folder(walk.trail);
          return below.failure();
        }
        auto child = list_level(walk, full, std::move(*below), depth + 1);
        leave_folder(walk.trail);
        if (!child) return child.failure();
        entry.folder = *child;
      }
    }
    listed.push_back(std::move(entry));
  }
  sort_siblings(listed);
  walk.tree[static_cast<size_t>(index)] = std::move(listed);
  return index;
}

Result<ListedTree> list_tree(AppState& state, const std::optional<std::string>& subpath,
                             std::optional<std::uint32_t> max_depth, std::string& rel_prefix) {
  auto listed = listed_folder(state, subpath);
  if (!listed) return listed.failure();
  auto entries = read_folder(listed->folder);
  if (!entries) return entries.failure();
  const std::uint32_t depth_limit = max_depth.value_or(std::numeric_limits<std::uint32_t>::max());
  TreeWalk walk{start_walk_trail(listed->folder, listed->canonical_root.native()), depth_limit,
                read_ahead(listed->folder, *entries, depth_limit), {}};
  auto top = list_level(walk, listed->folder, std::move(*entries), 0);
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
  auto entries = read_folder(listed->folder);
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
  auto file = open_project_file(state, path);
  if (!file) return file.failure();
  const FileKind kind = file_kind_for_path(path);
  auto bytes = read_from(*file);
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
