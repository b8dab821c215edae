// The operations of an accepted proposal and their rollback.
#include "proposals/proposal_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

bool parent_is_link(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return !parent.empty() && is_symlink_entry(parent);
}

// Creates the missing folders above `path`, noting each one it made.
Status create_parents(const fs::path& path, CreatedFolders& created) {
  std::vector<fs::path> missing;
  for (fs::path dir = path.parent_path(); !dir.empty() && !exists_no_follow(dir); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    created.push_back(*it);
  }
  return {};
}

Status apply_one(const WriteStaged& op, CreatedFolders& created) {
  const fs::path& target = op.target_path;
  if (is_symlink_entry(target)) return fail(fmt::format("Security: symlink detected at destination {}", target.native()));
  if (parent_is_link(target)) return fail(fmt::format("Security: symlink detected in parent of {}", target.native()));
  if (auto st = create_parents(target, created); !st) {
    return fail(fmt::format("Failed to create directory for {}: {}", target.native(), st.error()));
  }
  if (::rename(op.staged_path.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("Failed to apply {}: {}", target.native(), os_error_text(errno)));
  }
  return {};
}

Status apply_one(const DeleteTarget& op, CreatedFolders&) {
  const fs::path& target = op.target_path;
  if (is_symlink_entry(target)) return fail(fmt::format("Security: symlink detected at delete target {}", target.native()));
  if (auto st = move_to_trash(target); !st) return fail(fmt::format("Failed to delete {}: {}", target.native(), st.error()));
  return {};
}

Status apply_one(const MoveItem& op, CreatedFolders& created) {
  const fs::path& from = op.source_path;
  const fs::path& to = op.destination_path;
  if (is_symlink_entry(from)) return fail(fmt::format("Security: symlink detected at move source {}", from.native()));
  if (is_symlink_entry(to)) return fail(fmt::format("Security: symlink detected at move destination {}", to.native()));
  if (parent_is_link(to)) return fail(fmt::format("Security: symlink detected in parent of {}", to.native()));
  if (auto st = create_parents(to, created); !st) {
    return fail(fmt::format("Failed to create directory for {}: {}", to.native(), st.error()));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(fmt::format("Failed to move {} to {}: {}", from.native(), to.native(), os_error_text(errno)));
  }
  return {};
}

// Puts one entry back; false when what is there now is not what was there.
bool put_back(const RollbackEntry& entry) {
  const fs::path& path = entry.path;
  if (is_symlink_entry(path)) {
    // The operations never write through a link nor make one: nothing to undo.
    print_line(fmt::format("Rollback: skipping {} - path is a symlink", path.native()));
    return true;
  }
  if (parent_is_link(path)) {
    print_line(fmt::format("Rollback: skipping {} - parent is a symlink", path.native()));
    return true;
  }
  if (entry.leave_alone) return true;  // nothing recorded, nothing to undo or remove
  if (!entry.saved_content) {
    if (!exists_no_follow(path)) return true;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }
  // Unchanged files need no write (and a full disk cannot fail it).
  if (auto now = read_whole_file(path); now && now->bytes == *entry.saved_content) return true;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Replaced whole through a temp file, so a failed write leaves what is there.
  return write_atomic(path, *entry.saved_content).ok();
}

}  // namespace

Status apply_proposal_operations(const std::vector<StagedOperation>& operations, size_t& done,
                                 CreatedFolders& created) {
  for (const auto& op : operations) {
    auto st = std::visit([&](const auto& o) { return apply_one(o, created); }, op);
    if (!st) return st;
    ++done;
  }
  return {};
}

std::vector<fs::path> rollback_proposal_files(const std::vector<RollbackEntry>& entries, const CreatedFolders& created) {
  std::vector<fs::path> not_restored;
  for (const auto& entry : entries) {
    if (!put_back(entry)) not_restored.push_back(entry.path);
  }
  // Innermost first; a folder that holds something now stays.
  for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
  return not_restored;
}

void remove_staging_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace velna
