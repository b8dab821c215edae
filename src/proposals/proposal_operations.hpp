#pragma once
// Applying an accepted proposal's operations to the project and putting every
// touched path back when one of them fails. Both lists live for one accept.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/result.hpp"

namespace velna {

// A path an operation may create, overwrite, delete or move away, and what
// was there before any operation ran.
struct RollbackEntry {
  std::filesystem::path path;
  std::optional<std::string> saved_content;  // none: nothing was there
  // Something was there that has no content to record (a folder, a file that
  // could not be read): the rollback must never remove what is there then.
  bool leave_alone = false;
};

struct WriteStaged {
  std::filesystem::path staged_path;
  std::filesystem::path target_path;
};
struct DeleteTarget {
  std::filesystem::path target_path;
};
struct MoveItem {
  std::filesystem::path source_path;
  std::filesystem::path destination_path;
};
using StagedOperation = std::variant<WriteStaged, DeleteTarget, MoveItem>;

// Folders the operations created (outermost first), so a rollback can remove
// them again.
using CreatedFolders = std::vector<std::filesystem::path>;

// Applies the operations in order; `done` counts the finished ones. The first
// failure stops and answers its message ("Security: symlink detected at
// destination {}", "Failed to apply {}: {}", "Failed to delete {}: {}",
// "Failed to move {} to {}: {}", ...). Links are refused at the target, the
// move source, and the immediate parent. Deletes go to the Trash.
Status apply_proposal_operations(const std::vector<StagedOperation>& operations, size_t& done,
                                 CreatedFolders& created);

// Puts every entry back (linked paths are skipped with a standard-error line),
// then removes the folders the operations created when they are empty again.
// Never fails; answers the paths it could not put back.
std::vector<std::filesystem::path> rollback_proposal_files(const std::vector<RollbackEntry>& entries,
                                                           const CreatedFolders& created);

// Removes a staging folder with everything in it; errors are ignored.
void remove_staging_dir(const std::filesystem::path& dir);

}  // namespace velna
