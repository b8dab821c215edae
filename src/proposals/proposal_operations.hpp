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
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/flush_group.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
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

// Applies the operations in order; the report counts the finished ones. The first
// failure stops and answers its message ("Security: symlink detected at
// destination {}", "Failed to apply {}: {}", "Failed to delete {}: {}",
// "Failed to move {} to {}: {}", ...), the paths shown in full. Links are
// refused at the target, the move source, and the immediate parent; a link
// that leads out of the project anywhere on the path fails the operation.
// Deletes, and a file replaced with trash_first, go to the Trash.
// `operations` and the record's operations go side by side. Every path an
// operation touches must still hold what the record says the accept read
// there (or what an earlier operation left): a file is replaced by an
// exchange that checks what came out, where nothing was nothing is
// replaced, and a path another writer changed meanwhile stops the apply
// with kChangedWhileAccepting, its path in the report. Should the other
// writer's file fail to go back after the exchange, it stays in the staging
// folder, which must then be kept.
inline constexpr const char* kChangedWhileAccepting = "{} changed while the proposal was being accepted";
struct ApplyReport {
  size_t done = 0;
  std::string changed;  // the path another writer changed, when that stopped the apply
  bool staging_holds_other_text = false;
  // The folders that hold the folders the apply made, left for the caller's
  // flush of everything the apply changed.
  FlushGroup folders_made;
  // Each file a write places is locked before it takes its name
  // (document_lock.hpp), so that a save, delete or rename of Velna's waits
  // for the accept's commit or rollback as it would for the file replaced.
  // The caller lets go by clearing this, after the commit or the rollback,
  // and sets how many it may hold (each is a descriptor).
  std::vector<UniqueFd> placed_locks;
  size_t most_placed_locks = 0;
};
Status apply_proposal_operations(const ProjectDir& dir, int staging_fd, const std::vector<StagedOperation>& operations,
                                 const IntentRecord& record, ApplyReport& report);

// Puts every path of the record back as it was: what the change put where
// nothing was is removed, a moved item is moved home, a deleted or replaced
// one is taken back out of the Trash or written again from its stored bytes
// (a replaced file by a rename over what the change placed, so its path is
// never empty meanwhile), the folders the change made are removed when
// empty, and the folders whose entries changed are flushed. Something the change did
// not put there is never removed. A mover that replaced a file goes home as
// that file's old text comes back in one exchange, so that every path holds
// its old or its new text at every moment. The temp files of the put-back
// are made in the open `staging_fd` (the change's staging folder, Velna's
// own), or beside their files when it is -1. What the change placed is
// replaced only while it is still there (an exchange that checks what came
// out): a writer that came in meanwhile keeps its text. Never fails;
// answers the project-relative paths that do not hold what they held before
// (with a standard-error line for each).
std::vector<std::string> put_back_originals(const ProjectDir& dir, const IntentRecord& record, int staging_fd);

// Whether the file at a write's path is what the write placed but cut short
// (a power cut that kept the rename and lost the bytes): the very file it
// placed (its inode), not the bytes it wrote, no longer than they were, and
// empty, holding a block of zeros, shorter by whole blocks, or the start of
// what it wrote (when a copy of that reads back). Such a file is never the user's: a put-back
// replaces it, and the finishing of a committed change writes it again.
bool placed_but_cut_short(const ProjectDir& dir, const JournaledOperation& write);

// Tests: called after each step of a put-back that changes a name (a
// removal, a rename, an item out of the Trash), so that a test can look at
// the project between any two steps. None by default.
void set_put_back_step_hook(std::function<void()> hook);

}  // namespace velna
