// The operations of an accepted proposal and putting their paths back.
#include "proposals/proposal_operations.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/trash_restore.hpp"
#include "platform/unique_fd.hpp"
#include "state/atomic_store.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

bool parent_is_link(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return !parent.empty() && is_symlink_entry(parent);
}

Status create_parents(const fs::path& path) {
  std::vector<fs::path> missing;
  for (fs::path dir = path.parent_path(); !dir.empty() && !exists_no_follow(dir); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  return {};
}

Status apply_one(const WriteStaged& op) {
  const fs::path& target = op.target_path;
  if (is_symlink_entry(target)) return fail(fmt::format("Security: symlink detected at destination {}", target.native()));
  if (parent_is_link(target)) return fail(fmt::format("Security: symlink detected in parent of {}", target.native()));
  if (auto st = create_parents(target); !st) {
    return fail(fmt::format("Failed to create directory for {}: {}", target.native(), st.error()));
  }
  if (op.trash_first) {
    if (auto st = move_to_trash(target); !st) return fail(fmt::format("Failed to delete {}: {}", target.native(), st.error()));
  }
  if (::rename(op.staged_path.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("Failed to apply {}: {}", target.native(), os_error_text(errno)));
  }
  return {};
}

Status apply_one(const DeleteTarget& op) {
  const fs::path& target = op.target_path;
  if (is_symlink_entry(target)) return fail(fmt::format("Security: symlink detected at delete target {}", target.native()));
  if (auto st = move_to_trash(target); !st) return fail(fmt::format("Failed to delete {}: {}", target.native(), st.error()));
  return {};
}

Status apply_one(const MoveItem& op) {
  const fs::path& from = op.source_path;
  const fs::path& to = op.destination_path;
  if (is_symlink_entry(from)) return fail(fmt::format("Security: symlink detected at move source {}", from.native()));
  if (is_symlink_entry(to)) return fail(fmt::format("Security: symlink detected at move destination {}", to.native()));
  if (parent_is_link(to)) return fail(fmt::format("Security: symlink detected in parent of {}", to.native()));
  if (auto st = create_parents(to); !st) {
    return fail(fmt::format("Failed to create directory for {}: {}", to.native(), st.error()));
  }
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(fmt::format("Failed to move {} to {}: {}", from.native(), to.native(), os_error_text(errno)));
  }
  return {};
}

EntryIdentity identity_of(const struct stat& st) {
  return EntryIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What is at a path now, links not followed.
struct Present {
  bool exists = false;
  bool is_folder = false;
  EntryIdentity identity;
};

Present look(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return Present{true, S_ISDIR(st.st_mode), identity_of(st)};
}

size_t depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

// Moves without replacing anything; a file system without the no-replace
// form: test, then move.
bool move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  return !exists_no_follow(to) && ::rename(from.c_str(), to.c_str()) == 0;
}

// Replaces the path's entry with the bytes, through a hidden temp file beside
// it, with the given permission bits; the folders above are made when missing.
bool write_back(const fs::path& path, std::string_view bytes, std::uint32_t mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return false;
  auto temp = create_temp_beside(dir.fd, path.filename().native(), static_cast<mode_t>(mode));
  return temp && replace_with(*temp, bytes).ok();
}

// The put-back of one record, in the order that lets each step find what it
// needs: what the change placed is removed first (deepest paths first, so
// folders empty out), deleted folders come back out of the Trash, moved
// items go home, then files are restored, shallow paths first.
class PutBack {
 public:
  PutBack(const fs::path& root, const IntentRecord& record) : root_(root), record_(record) {
    for (const auto& op : record.operations) {
      if (op.operation == JournalOperation::Delete) deleted_.insert(op.path);
    }
  }

  std::vector<std::string> run() {
    std::vector<const PathOriginal*> deepest_first;
    for (const auto& o : record_.originals) deepest_first.push_back(&o);
    std::stable_sort(deepest_first.begin(), deepest_first.end(),
                     [](const PathOriginal* a, const PathOriginal* b) { return depth(a->path) > depth(b->path); });
    const std::vector<const PathOriginal*> shallowest_first(deepest_first.rbegin(), deepest_first.rend());

    for (const PathOriginal* o : deepest_first) remove_placed(*o);
    remove_created_folders();
    for (const PathOriginal* o : shallowest_first) {
      if (o->kind != OriginalKind::File) untrash(*o);
    }
    move_home();
    for (const PathOriginal* o : shallowest_first) {
      if (o->kind == OriginalKind::File) restore_file(*o);
    }
    remove_created_folders();

    std::vector<std::string> not_restored;
    for (const auto& o : record_.originals) {
      if (!holds_original(o)) {
        print_line(fmt::format("Rollback: could not put back {}", o.path));
        not_restored.push_back(o.path);
      }
    }
    return not_restored;
  }

 private:
  fs::path full(const std::string& rel) const { return root_ / rel; }

  // Whether what is at the path is something a write of this change put there.
  bool placed_here(const std::string& rel, const Present& now) const {
    if (!now.exists || now.is_folder) return false;
    for (const auto& op : record_.operations) {
      if (op.operation == JournalOperation::Write && op.path == rel && op.placed &&
          op.placed->inode == now.identity.inode && op.placed->size == now.identity.size) {
        return true;
      }
    }
    return false;
  }

  bool same_entry(const PathOriginal& o, const Present& now) const {
    switch (o.kind) {
      case OriginalKind::Absent: return !now.exists;
      case OriginalKind::File: return now.exists && !now.is_folder && now.identity == o.identity;
      case OriginalKind::Folder: return now.exists && now.is_folder && now.identity.inode == o.identity.inode;
      case OriginalKind::Other: return now.exists && now.identity.inode == o.identity.inode;
    }
    return false;
  }

  bool holds_original(const PathOriginal& o) const {
    const Present now = look(full(o.path));
    if (same_entry(o, now)) return true;
    if (o.kind != OriginalKind::File || !now.exists || now.is_folder || !o.hash) return false;
    auto bytes = read_whole_file(full(o.path));
    return bytes && sha256_hex(bytes->bytes) == *o.hash;
  }

  bool skipped_for_links(const std::string& rel) const {
    const fs::path path = full(rel);
    if (parent_is_link(path)) {
      print_line(fmt::format("Rollback: skipping {} - parent is a symlink", path.native()));
      return true;
    }
    return false;
  }

  void remove_placed(const PathOriginal& o) {
    const fs::path path = full(o.path);
    const Present now = look(path);
    if (same_entry(o, now) || skipped_for_links(o.path)) return;
    if (placed_here(o.path, now)) {
      ::unlink(path.c_str());
    } else if (o.kind == OriginalKind::Folder && now.is_folder) {
      ::rmdir(path.c_str());  // a folder made in place of the deleted one; only when empty
    }
  }

  void remove_created_folders() {
    for (auto it = record_.created_folders.rbegin(); it != record_.created_folders.rend(); ++it) {
      ::rmdir(full(*it).c_str());
    }
  }

  void untrash(const PathOriginal& o) {
    if (!deleted_.contains(o.path) || o.kind == OriginalKind::Absent || look(full(o.path)).exists) return;
    if (skipped_for_links(o.path)) return;
    (void)restore_from_trash(full(o.path), o.identity.inode);
  }

  // An item a move took away comes back from wherever it is now (in order
  // from the last move, so that chains unwind).
  void move_home() {
    for (auto op = record_.operations.rbegin(); op != record_.operations.rend(); ++op) {
      if (op->operation != JournalOperation::Move || !op->destination) continue;
      const Present now = look(full(*op->destination));
      if (!now.exists) continue;
      for (const auto& o : record_.originals) {
        if (o.kind == OriginalKind::Absent || o.path == *op->destination || !same_entry(o, now)) continue;
        if (look(full(o.path)).exists || skipped_for_links(o.path)) break;
        (void)move_no_replace(full(*op->destination), full(o.path));
        break;
      }
    }
  }

  void restore_file(const PathOriginal& o) {
    if (holds_original(o) || skipped_for_links(o.path)) return;
    const fs::path path = full(o.path);
    const Present now = look(path);
    // Something the change did not put there (a folder, another file, an
    // item a move brought whose own home is taken) is left and reported.
    if (now.exists && !placed_here(o.path, now)) return;
    // A file the change deleted, or put into the Trash before replacing it,
    // comes back as it was; any other is written again.
    if (!now.exists && restore_from_trash(path, o.identity.inode)) return;
    if (!o.hash) return;
    auto bytes = read_original(root_, *o.hash);
    if (!bytes) {
      print_line(fmt::format("Rollback: the stored copy of {} cannot be read: {}", o.path, bytes.error()));
      return;
    }
    (void)write_back(path, *bytes, o.mode);
  }

  const fs::path& root_;
  const IntentRecord& record_;
  std::set<std::string> deleted_;
};

}  // namespace

PathOriginal record_original(const fs::path& root, const std::string& path, std::string& bytes) {
  PathOriginal original;
  original.path = path;
  const fs::path full = root / path;
  struct stat st{};
  if (::lstat(full.c_str(), &st) != 0) return original;  // absent (or not reachable: nothing to keep)
  original.identity = identity_of(st);
  if (S_ISDIR(st.st_mode)) {
    original.kind = OriginalKind::Folder;
    return original;
  }
  original.kind = OriginalKind::Other;
  if (!S_ISREG(st.st_mode)) return original;
  // Non-blocking, so that a file swapped for a pipe meanwhile cannot hang the read.
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return original;
  struct stat opened{};
  if (::fstat(fd.fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != st.st_ino) return original;
  auto content = read_all_from(fd.fd);
  if (!content) return original;
  original.identity = identity_of(opened);
  original.kind = OriginalKind::File;
  original.hash = sha256_hex(*content);
  original.mode = static_cast<std::uint32_t>(opened.st_mode & 07777);
  bytes = std::move(*content);
  return original;
}

std::vector<std::string> folders_to_create(const fs::path& root, const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    std::vector<std::string> missing;
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      const std::string folder = path.substr(0, slash);
      if (exists_no_follow(root / folder)) break;
      missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (seen.insert(*it).second) folders.push_back(*it);
    }
  }
  return folders;
}

Status apply_proposal_operations(const std::vector<StagedOperation>& operations, size_t& done) {
  for (const auto& op : operations) {
    auto st = std::visit([&](const auto& o) { return apply_one(o); }, op);
    if (!st) return st;
    ++done;
  }
  return {};
}

std::vector<std::string> put_back_originals(const fs::path& root, const IntentRecord& record) {
  return PutBack(root, record).run();
}

void remove_staging_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace velna
