#pragma once
// Containment of paths in a folder, decided on the real file system: "." and
// ".." are resolved and symbolic links followed before the comparison, so a
// link inside a project that points elsewhere does not count as inside.
#include <filesystem>
#include <optional>

namespace velna {

// The path with links followed as far as it exists and "." / ".." resolved
// (the part that does not exist yet is kept lexically). None when the file
// system cannot be asked (permission denied on a parent, for example).
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, both resolved as above. A
// sibling whose name only begins with the root's ("/a/bc" for "/a/b") is not
// inside.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Joins a relative path (folders separated by "/") to the root and returns the
// resolved result when it lies inside the root. None for an absolute path, a
// path that climbs out, or one that leaves through a link.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative);

}  // namespace velna
