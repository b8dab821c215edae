/*
 * Searches a folder tree depth-first for folders marked by a data folder or a proposals file.
 * scan_for_nested_projects checks the path and starts the recursion at depth 0, and each level
 * appends to the same scan record. The length of that shared list also ends the search: once it is
 * full, the levels still running set scan_stopped_early and return.
 */
#include "state/nested_projects.hpp"

#include <array>
#include <string_view>

namespace velna {
namespace {

namespace fs = std::filesystem;

// The root is depth 0, so folders up to ten levels below it are examined.
constexpr int kMaxDepth = 10;
constexpr size_t kMaxFinds = 5;

constexpr std::array<std::string_view, 11> kSkipped = {
    ".git", "dist", "venv", ".next", ".nuxt", "build", ".venv", "target", ".svelte-kit", "__pycache__", "node_modules"};

bool skipped(const std::string& name) {
  if (!name.empty() && name[0] == '.') return true;
  for (auto s : kSkipped) {
    if (name == s) return true;
  }
  return false;
}

// Works on the path text alone: root /a and folder /a/b/c give b/c. A folder not below the root
// keeps its whole path.
std::string relative_text(const fs::path& root, const fs::path& folder) {
  const auto rel = folder.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return folder.string();
  return rel.string();
}

}  // namespace

void scan_nested_projects_in(const fs::path& root, const fs::path& folder, int depth, NestedProjectScan& scan) {
  auto& found = scan.found_projects;
  if (depth > kMaxDepth) {
    if (found.size() >= kMaxFinds) scan.scan_stopped_early = true;
    return;
  }
  if (found.size() >= kMaxFinds) {
    scan.scan_stopped_early = true;
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // The root is not tested for markers, so a project scanned from its own folder does not report
  // itself.
  if (depth > 0) {
    std::error_code probe;
    const bool data_dir =
        fs::is_directory(folder / ".velna.nosync", probe) || fs::is_directory(folder / ".velna", probe);
    const bool proposals = fs::is_regular_file(folder / ".velna_proposals.json", probe);
    if (data_dir || proposals) {
      const NestedProjectMarker marker = data_dir && proposals ? NestedProjectMarker::Both
                                         : data_dir            ? NestedProjectMarker::VelnaDir
                                                               : NestedProjectMarker::ProposalsFile;
      found.push_back(NestedProject{relative_text(root, folder), marker});
      if (found.size() >= kMaxFinds) scan.scan_stopped_early = true;
      // A marked folder is reported but not entered, so projects inside it are not listed.
      return;
    }
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    // Must come before is_directory, which follows links; skipping them keeps the recursion from
    // looping or leaving the root.
    if (it->is_symlink(e)) continue;
    if (!it->is_directory(e)) continue;
    if (skipped(it->path().filename().string())) continue;
    if (found.size() >= kMaxFinds) {
      scan.scan_stopped_early = true;
      return;
    }
    scan_nested_projects_in(root, it->path(), depth + 1, scan);
  }
}

Result<NestedProjectScan> scan_for_nested_projects(const std::string& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail("Path does not exist or is not a directory: " + path);
  NestedProjectScan scan;
  scan_nested_projects_in(path, path, 0, scan);
  return scan;
}

}  // namespace velna
