/*
 * Turns paths into resolved absolute form and tests whether one contains another. resolved_path
 * finds where a path stops existing, has realpath resolve that part and appends the rest as text.
 * is_within and resolve_within resolve both sides this way before has_path_prefix compares them
 * component by component.
 */
#include "platform/fs_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

namespace velna {
namespace fs = std::filesystem;

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;

  // The longest leading part that exists (the link itself counts when it is
  // one); the operating system resolves that part, links and ".." included.
  std::vector<fs::path> parts;
  for (const auto& part : absolute.relative_path()) {
    // ".." stays in the list, so that it applies after links are followed: link/.. is the parent
    // of the link's target.
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  fs::path existing = absolute.root_path();
  size_t i = 0;
  for (; i < parts.size(); ++i) {
    const fs::path next = existing / parts[i];
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      // Only ENOENT ends the walk; a name below a plain file (ENOTDIR) gives none.
      if (errno == ENOENT) break;
      return std::nullopt;
    }
    existing = next;
  }
  std::unique_ptr<char, void (*)(void*)> real(::realpath(existing.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;

  fs::path out = real.get();
  for (; i < parts.size(); ++i) {
    if (parts[i] == "..") return std::nullopt;
    out /= parts[i];
  }
  return out;
}

bool has_path_prefix(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last element of the root.
    if (r->empty() && std::next(r) == root.end()) break;
    // Root "/a/b" against "/a" runs out of path at "b"; testing that first keeps *p valid.
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool is_within(const fs::path& root, const fs::path& path) {
  const auto r = resolved_path(root);
  const auto p = resolved_path(path);
  if (!r || !p) return false;
  return has_path_prefix(*r, *p);
}

std::optional<fs::path> resolve_within(const fs::path& root, const fs::path& relative) {
  // Joining an absolute path with "/" would discard the root.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  const auto r = resolved_path(root);
  if (!r) return std::nullopt;
  const auto p = resolved_path(*r / relative);
  if (!p || !has_path_prefix(*r, *p)) return std::nullopt;
  return p;
}

}  // namespace velna
