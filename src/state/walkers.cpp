#include "state/walkers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "platform/project_dir.hpp"
#include "state/documents.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

struct Entry {
  std::string name;  // raw bytes of the name
  unsigned char type;
};

// Folders this deep and less stay open while the walk is inside them, so
// their subfolders open beside them; deeper ones are opened from the root
// (a walk never holds more descriptors than this).
constexpr size_t kHeldFolders = 64;

// One folder being walked. The frames on the stack are the current walk path.
struct Frame {
  UniqueFd fd;                  // held while the frame is shallow enough
  std::string raw_rel;          // below the root as the file system names it, "" for the root
  std::string relative_prefix;  // as text: "" for the root, else "a/b/"
  std::vector<Entry> entries;
  size_t next = 0;
};

// Folders that cannot be listed contribute nothing.
std::vector<Entry> list_entries(int fd) {
  std::vector<Entry> entries;
  auto listed = list_open_folder(fd);
  if (!listed) return entries;
  entries.reserve(listed->size());
  for (auto& e : *listed) entries.push_back(Entry{std::move(e.name), e.type});
  return entries;
}

std::optional<std::string> real_path(const fs::path& p) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string lossy_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  decode_utf8_lossy(bytes, out);
  return out;
}

// The walk's start below the root: "" when dir is the root, "a/b" when it
// lies below it, none when it lies elsewhere (then nothing it holds is below
// the root).
std::optional<std::string> starting_rel(const fs::path& dir, const fs::path& root) {
  const fs::path d = dir.lexically_normal(), r = root.lexically_normal();
  if (d == r) return std::string();
  const fs::path rel = d.lexically_relative(r);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::string out;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part.native();
  }
  return out;
}

std::string join_rel(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// What a walk met at an entry, opened beneath the root.
struct Met {
  bool is_folder = false;
  bool keep_file = false;  // a file (or a dangling link) to report
  UniqueFd fd;             // the folder, when it is one
};

// A link (or an entry swapped for one): followed beneath the root while it
// stays inside the project and out of Velna's own files. A link to a file
// counts only inside; one whose target is missing counts as a file.
Met meet_link(const ProjectDir& dir, const std::string& rel) {
  Met met;
  auto folder = open_folder(dir, rel, Links::Inside);
  if (folder) {
    if (names_app_file(folder->path)) return met;
    met.is_folder = true;
    met.fd = std::move(folder->fd);
    return met;
  }
  if (folder.error_code() == ENOENT) {
    met.keep_file = true;
  } else if (folder.error_code() == ENOTDIR) {
    auto file = open_parent_of_target(dir, rel, Links::Inside);
    met.keep_file = file && !names_app_file(file->path);
  }
  return met;
}

// What is at an entry of the frame's folder, the entry itself (no link followed).
std::optional<struct stat> entry_stat(const ProjectDir& dir, const Frame& frame, const std::string& name,
                                      const std::string& rel) {
  struct stat st{};
  if (frame.fd.valid()) {
    if (::fstatat(frame.fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st;
  }
  auto found = stat_entry(dir, rel, Links::Inside, false);
  if (!found) return std::nullopt;
  return *found;
}

using KeepFile = std::function<bool(std::string_view name, std::string_view rel)>;
using SkipName = bool (*)(std::string_view name);

timespec realtime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// A folder time this close to the moment it was read may be followed by a
// change within the same clock step of the file system, which would leave
// the time as it was.
constexpr long long kTrustedAgeNs = 2'000'000'000;

long long ns_of(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool too_recent(const timespec& modified, const timespec& read_at) {
  return ns_of(modified) > ns_of(read_at) - kTrustedAgeNs;
}

// Whether `rel` names something inside the folder `folder` ("" is the root).
bool is_strictly_below(std::string_view rel, std::string_view folder) {
  if (folder.empty()) return !rel.empty();
  return rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/';
}

std::vector<std::pair<std::string, unsigned char>> sorted_names(const std::vector<Entry>& entries) {
  std::vector<std::pair<std::string, unsigned char>> names;
  names.reserve(entries.size());
  for (const Entry& e : entries) names.emplace_back(e.name, e.type);
  std::sort(names.begin(), names.end());
  return names;
}

void record_folder(RecordedWalk& record, const std::string& raw_rel, const struct stat& st,
                   const std::vector<Entry>& entries, const timespec& read_at) {
  for (const Entry& e : entries) {
    if (e.type == DT_LNK || e.type == DT_UNKNOWN) record.reusable = false;
  }
  record.folders.push_back(WalkedFolder{raw_rel, FolderId{st.st_dev, st.st_ino}, st.st_mtim,
                                        too_recent(st.st_mtim, read_at), sorted_names(entries)});
}

// The walk goes by descriptors beneath the root: a folder swapped for a link
// while it runs is followed only while the link stays inside the project.
std::vector<std::string> walk(const fs::path& start, const fs::path& root, const KeepFile& keep,
                              SkipName skip = is_skipped_dir_name, RecordedWalk* record = nullptr) {
  std::vector<std::string> out;
  const timespec started = realtime_now();
  const auto start_rel = starting_rel(start, root);
  if (!start_rel || root.empty()) return out;
  auto dir = open_project_dir(root);
  if (!dir) return out;
  auto first = open_folder(*dir, *start_rel, Links::Inside);
  if (!first || names_app_file(first->path)) return out;
  struct stat st{};
  if (::fstat(first->fd.fd, &st) != 0) return out;

  WalkTrail trail{std::nullopt, {FolderId{st.st_dev, st.st_ino}}, {}};
  std::vector<Frame> stack;
  {
    std::string prefix = start_rel->empty() ? std::string() : lossy_text(*start_rel) + "/";
    std::vector<Entry> entries = list_entries(first->fd.fd);
    if (record) record_folder(*record, *start_rel, st, entries, started);
    stack.push_back(Frame{std::move(first->fd), *start_rel, std::move(prefix), std::move(entries), 0});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.entries.size()) {
      stack.pop_back();
      leave_folder(trail);
      continue;
    }
    const Entry& entry = frame.entries[frame.next++];
    const std::string name = lossy_text(entry.name);
    if (skip(name)) continue;
    std::string rel = join_rel(frame.raw_rel, entry.name);

    Met met;
    bool is_link = entry.type == DT_LNK;
    if (entry.type == DT_DIR || entry.type == DT_UNKNOWN) {
      if (frame.fd.valid()) {
        met.fd = UniqueFd(::openat(frame.fd.fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      } else if (auto opened = open_folder(*dir, rel, Links::Inside)) {
        met.fd = std::move(opened->fd);
      }
      met.is_folder = met.fd.valid();
      if (!met.is_folder) {
        // A file, a link (perhaps swapped in since the listing), a folder
        // that cannot be read (it contributes nothing), or gone.
        const auto found = entry_stat(*dir, frame, entry.name, rel);
        if (!found) continue;
        is_link = S_ISLNK(found->st_mode);
        met.keep_file = !is_link && !S_ISDIR(found->st_mode);
      }
    } else if (!is_link) {
      met.keep_file = true;
    }
    if (is_link && !met.is_folder) met = meet_link(*dir, rel);

    if (met.is_folder) {
      if (::fstat(met.fd.fd, &st) != 0) continue;
      if (enter_folder_id(trail, FolderId{st.st_dev, st.st_ino}, is_link) != FolderVisit::Enter) continue;
      std::string relative = frame.relative_prefix + name + '/';
      std::vector<Entry> entries = list_entries(met.fd.fd);
      if (record) record_folder(*record, rel, st, entries, started);
      if (stack.size() >= kHeldFolders) met.fd.reset();
      // `frame` is invalid once the stack grows.
      stack.push_back(Frame{std::move(met.fd), std::move(rel), std::move(relative), std::move(entries), 0});
      continue;
    }
    std::string shown = frame.relative_prefix + name;
    if (met.keep_file && keep(entry.name, shown)) out.push_back(std::move(shown));
  }
  return out;
}

// A name's extension: the text after its last "."; a name whose only "."
// leads has none.
std::optional<std::string_view> name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool resolves_within(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path.front() == '/';
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

WalkTrail start_walk_trail(const fs::path& start, std::optional<std::string> canonical_root) {
  WalkTrail trail{std::move(canonical_root), {}, {}};
  struct stat st{};
  if (::stat(start.c_str(), &st) == 0) trail.on_path.push_back(FolderId{st.st_dev, st.st_ino});
  return trail;
}

FolderVisit enter_folder(WalkTrail& trail, const fs::path& full, bool is_link) {
  if (is_link && trail.canonical_root) {
    const auto target = real_path(full);
    if (!target || !resolves_within(*target, *trail.canonical_root)) return FolderVisit::Outside;
  }
  struct stat st{};
  if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderVisit::Outside;
  return enter_folder_id(trail, FolderId{st.st_dev, st.st_ino}, is_link);
}

FolderVisit enter_folder_id(WalkTrail& trail, FolderId id, bool is_link) {
  if (std::find(trail.on_path.begin(), trail.on_path.end(), id) != trail.on_path.end()) return FolderVisit::Loop;
  // A folder that several links share is walked through the first of them only.
  if (is_link && !trail.reached_by_link.insert(id).second) return FolderVisit::Loop;
  trail.on_path.push_back(id);
  return FolderVisit::Enter;
}

void leave_folder(WalkTrail& trail) {
  if (!trail.on_path.empty()) trail.on_path.pop_back();
}

bool is_skipped_dir_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  return name == "dist" || name == "build" || name == "target" || name == "__pycache__" || name == "node_modules";
}

std::vector<std::string> walk_markdown_files(const fs::path& dir, const fs::path& root) {
  return walk(dir, root, [](std::string_view name, std::string_view) {
    const auto ext = name_extension(name);
    return ext && (*ext == "md" || *ext == "markdown");
  });
}

std::vector<std::string> walk_markdown_files_any_case(const fs::path& root) {
  const SkipName hidden = [](std::string_view name) { return !name.empty() && name.front() == '.'; };
  return walk(
      root, root,
      [](std::string_view name, std::string_view) {
        const auto ext = name_extension(name);
        return ext && (equals_ignoring_ascii_case(*ext, "md") || equals_ignoring_ascii_case(*ext, "markdown"));
      },
      hidden);
}

std::vector<std::string> walk_project_files(const fs::path& dir, const fs::path& root) {
  return walk(dir, root, [](std::string_view, std::string_view rel) { return file_kind_for_path(rel) != FileKind::Other; });
}

std::vector<std::string> walk_all_files(const fs::path& dir, const fs::path& root, RecordedWalk* record) {
  return walk(dir, root, [](std::string_view, std::string_view) { return true; }, is_skipped_dir_name, record);
}

RecordedWalk walk_all_files_recorded(const fs::path& root) {
  RecordedWalk record;
  record.files = walk_all_files(root, root, &record);
  return record;
}

bool recorded_walk_still_holds(const fs::path& root, RecordedWalk& walk) {
  if (!walk.reusable || walk.folders.empty()) return false;
  auto dir = open_project_dir(root);
  if (!dir) return false;
  const timespec now = realtime_now();
  // The folders were recorded depth-first, each after its parent, and the
  // walk met no link: each opens beside its parent, never following a link.
  std::vector<std::pair<std::string_view, UniqueFd>> open_path;
  for (WalkedFolder& folder : walk.folders) {
    while (!open_path.empty() && !is_strictly_below(folder.raw_rel, open_path.back().first)) open_path.pop_back();
    UniqueFd fd;
    if (open_path.empty()) {
      auto opened = open_folder(*dir, folder.raw_rel, Links::Inside);
      if (!opened) return false;
      fd = std::move(opened->fd);
    } else {
      const std::string_view parent = open_path.back().first;
      const std::string name = folder.raw_rel.substr(parent.empty() ? 0 : parent.size() + 1);
      fd = UniqueFd(::openat(open_path.back().second.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return false;
    }
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || !(FolderId{st.st_dev, st.st_ino} == folder.id)) return false;
    const bool unchanged = !folder.recent && ns_of(st.st_mtim) == ns_of(folder.modified);
    if (!unchanged && sorted_names(list_entries(fd.fd)) != folder.entries) return false;
    if (open_path.size() < kHeldFolders) open_path.emplace_back(folder.raw_rel, std::move(fd));
    if (unchanged) continue;
    folder.modified = st.st_mtim;
    folder.recent = too_recent(st.st_mtim, now);
  }
  return true;
}

}  // namespace velna
