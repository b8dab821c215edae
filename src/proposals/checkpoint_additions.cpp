// The files added since a checkpoint, and the moves among them.
#include "proposals/checkpoint_additions.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/project_dir.hpp"
#include "proposals/checkpoint_reads.hpp"
#include "proposals/proposal_queries.hpp"
#include "state/documents.hpp"
#include "state/walkers.hpp"

namespace velna {

Result<std::vector<CheckpointAddition>> get_checkpoint_additions(AppState& state, const std::string& checkpoint_id) {
  auto checkpoint = read_checkpoint_texts(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));

  const auto stored = stored_texts(**checkpoint);
  std::set<std::string_view> held;
  for (const auto& file : stored) held.insert(file.path);

  std::vector<CheckpointAddition> added;
  for (auto& rel : walk_markdown_files(*root, *root)) {
    if (!held.count(rel)) added.push_back(CheckpointAddition{std::move(rel), std::nullopt});
  }
  if (added.empty()) return added;

  // The texts of the checkpoint files that are gone, each the origin of one move at most.
  std::multimap<std::string, std::string> gone;  // text -> path
  for (const auto& file : stored) {
    if (!document_exists(*dir, file.path)) gone.emplace(text_of(file), std::string(file.path));
  }
  if (!gone.empty()) {
    for (auto& a : added) {
      auto read = read_document(*dir, a.file_path);
      if (!read || !is_valid_utf8(*read)) continue;
      const auto it = gone.find(fold_crlf(std::move(*read)));
      if (it == gone.end()) continue;
      a.moved_from = it->second;
      gone.erase(it);
    }
  }
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
  return added;
}

}  // namespace velna
