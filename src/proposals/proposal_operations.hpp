#pragma once
// Applying an accepted proposal's operations to the project, and putting
// every path it touches back as it was. What each path held before is kept
// in the change's intent record (state/change_journal.hpp) with the old bytes
// in the content store, so that the same put-back serves an operation that
// failed and a change cut short by a crash. Every path is reached through the
// project folder handle: resolved beneath the root by descriptors when it is
// used, so a folder swapped for a link meanwhile never takes the work out of
// the project.
#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/project_dir.hpp"
#include "state/change_journal.hpp"
#include "support/result.hpp"

namespace velna {

// Paths are project-relative; a staged file is named in the staging folder.
struct WriteStaged {
  std::string staged_name;
  std::string target;
  // The target's content cannot be kept as a version (bytes that are not
  // text): it goes to the Trash first, where the user finds it again.
  bool trash_first = false;
};
struct DeleteTarget {
  std::string target;
};
struct MoveItem {
  std::string source;
  std::string destination;
};
using StagedOperation = std::variant<WriteStaged, DeleteTarget, MoveItem>;

// What the path holds now: nothing, a folder, a regular file (its bytes to
// the caller, their hash in the record; the caller keeps them in the content
// store with store_original), or Other (a file that cannot be read, a link,
// any other entry, or a path that cannot be reached beneath the root).
PathOriginal record_original(const ProjectDir& dir, const std::string& path, std::string& bytes);

// The folders that creating each path would make (missing ancestors, the
// outermost first, each once); nothing is created.
std::vector<std::string> folders_to_create(const ProjectDir& dir, const std::vector<std::string>& paths);

// Applies the operations in order; `done` counts the finished ones. The first
// failure stops and answers its message ("Security: symlink detected at
// destination {}", "Failed to apply {}: {}", "Failed to delete {}: {}",
// "Failed to move {} to {}: {}", ...), the paths shown in full. Links are
// refused at the target, the move source, and the immediate parent; a link
// that leads out of the project anywhere on the path fails the operation.
// Deletes, and a file replaced with trash_first, go to the Trash.
Status apply_proposal_operations(const ProjectDir& dir, int staging_fd, const std::vector<StagedOperation>& operations,
                                 size_t& done);

// Puts every path of the record back as it was: what the change put there is
// removed, a moved item is moved home, a deleted or replaced one is taken
// back out of the Trash or written again from its stored bytes, and the
// folders the change made are removed when empty. Something the change did
// not put there is never removed. Never fails; answers the project-relative
// paths that do not hold what they held before (with a standard-error line
// for each).
std::vector<std::string> put_back_originals(const ProjectDir& dir, const IntentRecord& record);

}  // namespace velna
