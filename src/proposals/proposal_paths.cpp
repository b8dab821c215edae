// Text tests of proposal paths.
#include "proposals/proposal_paths.hpp"

#include "platform/fs_paths.hpp"

namespace velna {

// Judges a proposal path by its text first and by the disk last: leads_out_of_project turns away
// absolute and climbing paths before resolve_within looks at links.
bool is_absolute_proposal_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  // Setting bit 0x20 folds ASCII capitals, so 'C' (0x43) becomes 'c' (0x63); a path too short for
  // a prefix gives 0.
  const char drive = static_cast<char>(path.size() >= 2 ? (path[0] | 0x20) : 0);
  return path.size() >= 2 && path[1] == ':' && drive >= 'a' && drive <= 'z';
}

bool climbs_above_root(std::string_view path) {
  int depth = 0;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // Tested at each ".." and not at the end: "a/../../b" goes 1, 0, -1 and is caught, though
      // "b" would bring it back to 0.
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

std::string normalized_proposal_path(std::string_view path) {
  std::string out;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // The separator goes only between kept parts, so "/a/" and "a" both give "a".
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

bool leads_out_of_project(const std::filesystem::path& root, std::string_view path) {
  if (is_absolute_proposal_path(path) || climbs_above_root(path)) return true;
  return !resolve_within(root, std::filesystem::path(path));
}

}  // namespace velna
