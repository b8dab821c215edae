#include "state/walkers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// One folder being walked. The frames on the stack are the current walk path.
struct Frame {
  fs::path full;
  std::string relative_prefix;  // "" for the root, else "a/b/"
  std::vector<ListedName> entries;
  size_t next = 0;
};

}  // namespace

std::vector<ListedName> list_folder_entries(const fs::path& dir) {
  std::vector<ListedName> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
  if (!handle) return entries;
  while (const dirent* d = ::readdir(handle.get())) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(ListedName{std::string(name), d->d_type});
  }
  return entries;
}

namespace {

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

// The walk's starting prefix: "" when dir is the root, "a/b/" when it lies
// below it, none when it lies elsewhere (then nothing it holds is below the root).
std::optional<std::string> starting_prefix(const fs::path& dir, const fs::path& root) {
  const fs::path d = dir.lexically_normal(), r = root.lexically_normal();
  if (d == r) return std::string();
  const fs::path rel = d.lexically_relative(r);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  std::string prefix;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    prefix += lossy_text(part.native());
    prefix += '/';
  }
  return prefix;
}

using KeepFile = std::function<bool(std::string_view name, const fs::path& full)>;
using SkipName = bool (*)(std::string_view name);

std::vector<std::string> walk(const fs::path& dir, const fs::path& root, const KeepFile& keep,
                              SkipName skip = is_skipped_dir_name, const ListFolder& list = list_folder_entries) {
  std::vector<std::string> out;
  const auto prefix = starting_prefix(dir, root);
  auto real_root = real_path(root);
  struct stat st{};
  if (!prefix || !real_root || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;

  WalkTrail trail = start_walk_trail(dir, real_root);
  std::vector<Frame> stack;
  stack.push_back(Frame{dir, *prefix, list(dir), 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= frame.entries.size()) {
      stack.pop_back();
      leave_folder(trail);
      continue;
    }
    const ListedName& entry = frame.entries[frame.next++];
    const std::string name = lossy_text(entry.name);
    if (skip(name)) continue;
    fs::path full = frame.full / entry.name;

    bool is_link = entry.type == DT_LNK;
    bool is_folder = entry.type == DT_DIR;
    if (entry.type == DT_UNKNOWN) {
      if (::lstat(full.c_str(), &st) != 0) continue;  // gone since the listing
      is_link = S_ISLNK(st.st_mode);
      is_folder = S_ISDIR(st.st_mode);
    }
    if (is_link) {
      is_folder = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      // A link to a file counts only inside the project; one whose target is
      // missing counts as a file.
      if (!is_folder) {
        const auto target = real_path(full);
        if (target && !resolves_within(*target, *real_root)) continue;
      }
    }

    if (is_folder) {
      if (enter_folder(trail, full, is_link) != FolderVisit::Enter) continue;
      std::string relative = frame.relative_prefix + name + '/';
      std::vector<ListedName> entries = list(full);
      // `frame` is invalid once the stack grows.
      stack.push_back(Frame{std::move(full), std::move(relative), std::move(entries), 0});
      continue;
    }
    if (keep(entry.name, full)) out.push_back(frame.relative_prefix + name);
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
  const FolderId id{st.st_dev, st.st_ino};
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
  return walk(dir, root, [](std::string_view name, const fs::path&) {
    const auto ext = name_extension(name);
    return ext && (*ext == "md" || *ext == "markdown");
  });
}

std::vector<std::string> walk_markdown_files_any_case(const fs::path& root) {
  const SkipName hidden = [](std::string_view name) { return !name.empty() && name.front() == '.'; };
  return walk(
      root, root,
      [](std::string_view name, const fs::path&) {
        const auto ext = name_extension(name);
        return ext && (equals_ignoring_ascii_case(*ext, "md") || equals_ignoring_ascii_case(*ext, "markdown"));
      },
      hidden);
}

std::vector<std::string> walk_project_files(const fs::path& dir, const fs::path& root) {
  return walk(dir, root,
              [](std::string_view, const fs::path& full) { return file_kind_for_path(full.native()) != FileKind::Other; });
}

std::vector<std::string> walk_all_files(const fs::path& dir, const fs::path& root) {
  return walk(dir, root, [](std::string_view, const fs::path&) { return true; });
}

std::vector<std::string> walk_all_files(const fs::path& dir, const fs::path& root, const ListFolder& list) {
  return walk(
      dir, root, [](std::string_view, const fs::path&) { return true; }, is_skipped_dir_name, list);
}

}  // namespace velna
