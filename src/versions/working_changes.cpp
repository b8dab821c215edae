// Comparing the project's Markdown files with their newest versions.
#include "versions/working_changes.hpp"

#include <algorithm>
#include <unordered_set>

#include "encoding/utf8.hpp"
#include "state/documents.hpp"
#include "state/walkers.hpp"
#include "versions/content_hash.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace fs = std::filesystem;

// Sorts a project's Markdown files into new, modified and deleted by comparing the paths found on
// disk with the paths that have history. A path only on disk is new and one only in the history is
// deleted. A path in both is modified when its text's hash differs from that of its newest
// version.
Result<WorkingChanges> compute_working_changes(const fs::path& root) {
  auto versioned = list_versioned_files(root);
  if (!versioned) return versioned.failure();
  const std::unordered_set<std::string> has_history(versioned->begin(), versioned->end());
  const std::vector<std::string> walked = walk_markdown_files_any_case(root);
  const std::unordered_set<std::string> found(walked.begin(), walked.end());

  WorkingChanges changes;
  // A failure here isn't returned: files with history are then passed over, while new and deleted
  // ones are still listed.
  auto dir = open_project_dir(root);
  for (const auto& path : found) {
    if (!has_history.contains(path)) {
      changes.files_new.push_back(path);
      continue;
    }
    auto text = dir ? read_document(*dir, path) : Result<std::string>(dir.failure());
    if (!text || !is_valid_utf8(*text)) continue;
    auto index = load_version_index(root, path);
    if (!index || index->versions.empty()) continue;
    if (compute_content_hash(*text) != index->versions.front().content_hash) {
      changes.files_modified.push_back(path);
    }
  }
  for (const auto& path : has_history) {
    if (!found.contains(path)) changes.files_deleted.push_back(path);
  }
  // The sets have no fixed order, so sorting makes the result repeatable.
  std::sort(changes.files_modified.begin(), changes.files_modified.end());
  std::sort(changes.files_new.begin(), changes.files_new.end());
  std::sort(changes.files_deleted.begin(), changes.files_deleted.end());
  return changes;
}

}  // namespace velna
