#include "platform/fs_paths.hpp"

#include <system_error>

namespace velna {
namespace fs = std::filesystem;

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path out = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  return out;
}

namespace {

bool has_prefix(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator shows up as an empty last element of the root.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

bool is_within(const fs::path& root, const fs::path& path) {
  const auto r = resolved_path(root);
  const auto p = resolved_path(path);
  if (!r || !p) return false;
  return has_prefix(*r, *p);
}

std::optional<fs::path> resolve_within(const fs::path& root, const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  const auto r = resolved_path(root);
  if (!r) return std::nullopt;
  const auto p = resolved_path(*r / relative);
  if (!p || !has_prefix(*r, *p)) return std::nullopt;
  return p;
}

}  // namespace velna
