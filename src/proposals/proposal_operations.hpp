#pragma once
// Applying an accepted proposal's operations to the project, and putting
// every path it touches back as it was. What each path held before is kept
// in the change's intent record (state/change_journal.hpp) with the old bytes
// in the content store, so that the same put-back serves an operation that
// failed and a change cut short by a crash.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/flush_group.hpp"
#include "state/change_journal.hpp"
#include "support/result.hpp"

namespace velna {

struct WriteStaged {
  std::filesystem::path staged_path;
  std::filesystem::path target_path;
  // The target's content cannot be kept as a version (bytes that are not
  // text): it goes to the Trash first, where the user finds it again.
  bool trash_first = false;
};
struct DeleteTarget {
  std::filesystem::path target_path;
};
struct MoveItem {
  std::filesystem::path source_path;
  std::filesystem::path destination_path;
};
using StagedOperation = std::variant<WriteStaged, DeleteTarget, MoveItem>;

// What the project-relative path holds now: nothing, a folder, a regular
// file (its bytes to the caller, their hash in the record; the caller keeps
// them in the content store with store_original), or Other (a file that
// cannot be read, a link, any other entry).
PathOriginal record_original(const std::filesystem::path& root, const std::string& path, std::string& bytes);

// The folders that creating each path would make (missing ancestors, the
// outermost first, each once); nothing is created.
std::vector<std::string> folders_to_create(const std::filesystem::path& root, const std::vector<std::string>& paths);

// Applies the operations in order; `done` counts the finished ones. The first
// failure stops and answers its message ("Security: symlink detected at
// destination {}", "Failed to apply {}: {}", "Failed to delete {}: {}",
// "Failed to move {} to {}: {}", ...). Links are refused at the target, the
// move source, and the immediate parent. Deletes go to the Trash.
// "Failed to delete {}: {}" also when a replaced file cannot go to the Trash.
Status apply_proposal_operations(const std::vector<StagedOperation>& operations, size_t& done);

// Puts every path of the record back as it was: what the change put there is
// removed, a moved item is moved home, a deleted or replaced one is taken
// back out of the Trash or written again from its stored bytes, and the
// folders the change made are removed when empty. Something the change did not put there is never removed. Never
// fails; answers the project-relative paths that do not hold what they held
// before (with a standard-error line for each).
std::vector<std::string> put_back_originals(const std::filesystem::path& root, const IntentRecord& record);

// Removes a staging folder with everything in it; errors are ignored.
void remove_staging_dir(const std::filesystem::path& dir);

}  // namespace velna
