#pragma once
// Containment of paths in a folder, decided on the real file system: "." and
// ".." are resolved and symbolic links followed before the comparison, so a
// link inside a project that points elsewhere does not count as inside.
#include <filesystem>
#include <optional>

namespace velna {

// The path with links followed as far as it exists and "." / ".." resolved
// (the part that does not exist yet is kept lexically). None when the file
// system cannot be asked (permission denied on a parent, for example), when
// an existing part cannot be resolved (a link whose target is missing), or
// when ".." follows a part that does not exist (the system could not resolve
// it either, and resolving it by text could step out through a link).
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// True when `path` is `root` or lies below it, both resolved as above. A
// sibling whose name only begins with the root's ("/a/bc" for "/a/b") is not
// inside.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The same test on paths that are already resolved: the root's components
// are, one by one, the leading components of the path. Nothing is resolved.
bool has_path_prefix(const std::filesystem::path& root, const std::filesystem::path& path);

// Joins a relative path (folders separated by "/") to the root and returns the
// resolved result when it lies inside the root. None for an absolute path, a
// path that climbs out, or one that leaves through a link.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& relative);

}  // namespace velna
