// The files added since a checkpoint, and the moves among them.
#include "proposals/checkpoint_additions.hpp"

#include <algorithm>
#include <map>
#include <optional>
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

  // The texts of the checkpoint files that are gone, each the origin of one
  // move at most; looked for at the first addition only.
  std::optional<std::multimap<std::string, std::string>> gone;  // text -> path
  const auto find_gone = [&] {
    gone.emplace();
    for (const auto& file : stored) {
      if (!document_exists(*dir, file.path)) gone->emplace(text_of(file), std::string(file.path));
    }
  };
  std::vector<CheckpointAddition> added;
  for (auto& rel : walk_markdown_files(*root, *root)) {
    if (held.count(rel)) continue;
    // What a checkpoint cannot take (not UTF-8, unreadable) is no addition:
    // it may well have been there when the checkpoint was taken.
    auto read = read_document(*dir, rel);
    if (!read || !is_valid_utf8(*read)) continue;
    CheckpointAddition a{std::move(rel), std::nullopt};
    if (!gone) find_gone();
    if (!gone->empty()) {
      const auto it = gone->find(fold_crlf(std::move(*read)));
      if (it != gone->end()) {
        a.moved_from = it->second;
        gone->erase(it);
      }
    }
    added.push_back(std::move(a));
  }
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
  return added;
}

}  // namespace velna
