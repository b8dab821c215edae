// The operations of an accepted proposal and putting their paths back.
#include "proposals/proposal_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/trash.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/folder_flush.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Documents: links are followed while they stay inside the project.
constexpr Links kDocumentLinks = Links::Inside;

EntryIdentity identity_of(const struct stat& st) {
  return EntryIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What is at a path now, the last component not followed.
struct Present {
  bool exists = false;
  bool is_folder = false;
  bool is_link = false;
  EntryIdentity identity;
};

Present look(const ProjectDir& dir, const std::string& rel) {
  auto st = stat_entry(dir, rel, kDocumentLinks, false);
  if (!st) return {};
  return Present{true, S_ISDIR(st->st_mode), S_ISLNK(st->st_mode), identity_of(*st)};
}

// The immediate parent is a link (the operations refuse one there).
bool parent_is_link(const ProjectDir& dir, const std::string& rel) {
  const std::string parent = parent_folder_of(rel);
  return !parent.empty() && look(dir, parent).is_link;
}

// The folder that will hold `rel`, made with its missing ancestors.
Result<Parent> parent_made(const ProjectDir& dir, const std::string& rel) {
  const std::string parent = parent_folder_of(rel);
  if (!parent.empty()) {
    if (auto made = make_folders(dir, parent, kDocumentLinks); !made) return made.failure();
  }
  return open_parent(dir, rel, kDocumentLinks);
}

Status apply_one(const ProjectDir& dir, int staging_fd, const WriteStaged& op) {
  const std::string shown = shown_path(dir, op.target).native();
  if (look(dir, op.target).is_link) return fail(fmt::format("Security: symlink detected at destination {}", shown));
  if (parent_is_link(dir, op.target)) return fail(fmt::format("Security: symlink detected in parent of {}", shown));
  auto parent = parent_made(dir, op.target);
  if (!parent) return fail(fmt::format("Failed to create directory for {}: {}", shown, parent.error()));
  if (op.trash_first) {
    if (auto st = move_to_trash_at(parent->dir.fd, parent->name, shown); !st) {
      return fail(fmt::format("Failed to delete {}: {}", shown, st.error()));
    }
  }
  if (::renameat(staging_fd, op.staged_name.c_str(), parent->dir.fd, parent->name.c_str()) != 0) {
    return fail(fmt::format("Failed to apply {}: {}", shown, os_error_text(errno)));
  }
  return {};
}

Status apply_one(const ProjectDir& dir, int, const DeleteTarget& op) {
  const std::string shown = shown_path(dir, op.target).native();
  if (look(dir, op.target).is_link) return fail(fmt::format("Security: symlink detected at delete target {}", shown));
  auto parent = open_parent(dir, op.target, kDocumentLinks);
  if (!parent) return fail(fmt::format("Failed to delete {}: {}", shown, parent.error()));
  if (auto st = move_to_trash_at(parent->dir.fd, parent->name, shown); !st) {
    return fail(fmt::format("Failed to delete {}: {}", shown, st.error()));
  }
  return {};
}

Status apply_one(const ProjectDir& dir, int, const MoveItem& op) {
  const std::string from = shown_path(dir, op.source).native();
  const std::string to = shown_path(dir, op.destination).native();
  if (look(dir, op.source).is_link) return fail(fmt::format("Security: symlink detected at move source {}", from));
  if (look(dir, op.destination).is_link) {
    return fail(fmt::format("Security: symlink detected at move destination {}", to));
  }
  if (parent_is_link(dir, op.destination)) return fail(fmt::format("Security: symlink detected in parent of {}", to));
  auto source = open_parent(dir, op.source, kDocumentLinks);
  if (!source) return fail(fmt::format("Failed to move {} to {}: {}", from, to, source.error()));
  auto target = parent_made(dir, op.destination);
  if (!target) return fail(fmt::format("Failed to create directory for {}: {}", to, target.error()));
  if (::renameat(source->dir.fd, source->name.c_str(), target->dir.fd, target->name.c_str()) != 0) {
    return fail(fmt::format("Failed to move {} to {}: {}", from, to, os_error_text(errno)));
  }
  return {};
}

// The unit in which a file system writes a file's data out.
constexpr size_t kBlock = 4096;

// Whether some aligned block of the bytes (or their short last block) is all
// zeros: what a file system leaves where a write's data never reached it.
bool has_zero_block(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    const std::string_view block = bytes.substr(at, kBlock);
    if (block.find_first_not_of('\0') == std::string_view::npos) return true;
  }
  return false;
}

size_t depth(const std::string& path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

std::function<void()> put_back_step_hook;

void step_done() {
  if (put_back_step_hook) put_back_step_hook();
}

// The put-back of one record, in the order that lets each step find what it
// needs: what the change placed where nothing was is removed first (deepest
// paths first, so folders empty out), deleted folders come back out of the
// Trash, moved items go home, then files are restored, shallow paths first.
// A file the change replaced gets its old bytes back by a rename over what
// the change placed, so that its path holds the new text or the old one at
// every moment, never nothing. The folders whose entries changed are
// flushed at the end.
class PutBack {
 public:
  PutBack(const ProjectDir& dir, const IntentRecord& record) : dir_(dir), record_(record) {}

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
    flush_changed_folders();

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
  fs::path shown(const std::string& rel) const { return shown_path(dir_, rel); }

  // Whether what is at the path is something a write of this change put
  // there: the staged file it renamed into place (inode and size), still
  // holding the bytes it wrote (their hash), so that a file that only took
  // the same inode and size is never taken for the change's own.
  bool placed_here(const std::string& rel, const Present& now) const {
    if (!now.exists || now.is_folder || now.is_link) return false;
    std::optional<std::string> held;  // the hash of what is there, read once
    for (const auto& op : record_.operations) {
      if (op.operation != JournalOperation::Write || op.path != rel || !op.placed || !op.new_hash ||
          op.placed->inode != now.identity.inode || op.placed->size != now.identity.size) {
        continue;
      }
      if (!held) {
        auto bytes = read_whole(dir_, rel, kDocumentLinks);
        if (!bytes) return false;
        held = sha256_hex(*bytes);
      }
      if (*held == *op.new_hash) return true;
    }
    return cut_short(rel, now);
  }

  // Whether the path holds a file a write of this change placed but a power
  // cut left empty or short.
  bool cut_short(const std::string& rel, const Present& now) const {
    if (!now.exists || now.is_folder || now.is_link) return false;
    return std::any_of(record_.operations.begin(), record_.operations.end(), [&](const JournaledOperation& op) {
      return op.operation == JournalOperation::Write && op.path == rel && op.placed &&
             op.placed->inode == now.identity.inode && placed_but_cut_short(dir_, op);
    });
  }

  // Whether the stored copy of a replaced file can be read back whole: a
  // file whose copy cannot is never removed or replaced, and is reported.
  bool copy_readable(const PathOriginal& o) {
    if (o.kind != OriginalKind::File) return true;
    if (const auto known = copy_checked_.find(o.path); known != copy_checked_.end()) return known->second;
    auto bytes = o.hash ? read_original(dir_.root, *o.hash) : Result<std::string>(fail("no copy was kept"));
    if (!bytes) {
      print_line(fmt::format("Rollback: the stored copy of {} cannot be read: {}; the file is left as it is", o.path,
                             bytes.error()));
    }
    return copy_checked_[o.path] = bytes.ok();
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
    const Present now = look(dir_, o.path);
    if (same_entry(o, now)) return true;
    if (o.kind != OriginalKind::File || !now.exists || now.is_folder || now.is_link || !o.hash) return false;
    auto bytes = read_whole(dir_, o.path, kDocumentLinks);
    return bytes && sha256_hex(*bytes) == *o.hash;
  }

  bool skipped_for_links(const std::string& rel) const {
    if (parent_is_link(dir_, rel)) {
      print_line(fmt::format("Rollback: skipping {} - parent is a symlink", shown(rel).native()));
      return true;
    }
    return false;
  }

  void remove_placed(const PathOriginal& o) {
    // A replaced file's old bytes are renamed over the placed one later.
    if (o.kind == OriginalKind::File) return;
    const Present now = look(dir_, o.path);
    if (same_entry(o, now) || skipped_for_links(o.path)) return;
    if (placed_here(o.path, now)) {
      // Removed only once what goes back in its place is known to be there.
      if (!copy_readable(o)) return;
      if (remove_file(dir_, o.path, kDocumentLinks)) step_done();
    } else if (o.kind == OriginalKind::Folder && now.is_folder) {
      (void)remove_folder(dir_, o.path, kDocumentLinks);  // one made in place of the deleted one; only when empty
    }
  }

  void remove_created_folders() {
    for (auto it = record_.created_folders.rbegin(); it != record_.created_folders.rend(); ++it) {
      if (remove_folder(dir_, *it, kDocumentLinks)) step_done();
    }
  }

  void flush_changed_folders() {
    // Items taken back out of the Trash had both its folder and theirs
    // flushed by that move.
    std::set<std::string> folders;
    for (const auto& o : record_.originals) folders.insert(folder_of(o.path));
    for (const auto& made : record_.created_folders) folders.insert(folder_of(made));
    FlushGroup group;
    add_project_folders(dir_, folders, group);
    if (auto flushed = flush_all(group); !flushed) print_line(fmt::format("Rollback: {}", flushed.error()));
  }

  bool take_out_of_trash(const PathOriginal& o) {
    auto parent = open_parent(dir_, o.path, kDocumentLinks);
    if (!parent || !restore_from_trash_at(parent->dir.fd, parent->name, shown(o.path), o.identity.inode)) return false;
    step_done();
    return true;
  }

  // A file the change put into the Trash before placing its new text comes
  // out under a temp name beside, then is renamed over the placed file.
  bool take_out_of_trash_over(const PathOriginal& o, const Parent& parent) {
    auto temp = create_temp_beside(parent.dir.fd, parent.name, std::nullopt, TempStyle::Document);
    if (!temp) return false;
    temp->fd.reset();
    if (::unlinkat(parent.dir.fd, temp->temp_name.c_str(), 0) != 0) return false;
    if (!restore_from_trash_at(parent.dir.fd, temp->temp_name, shown(o.path), o.identity.inode)) return false;
    if (::renameat(parent.dir.fd, temp->temp_name.c_str(), parent.dir.fd, parent.name.c_str()) != 0) {
      // The old file stays beside under the temp name, never removed.
      print_line(fmt::format("Rollback: could not rename {} over {}: {}", temp->temp_name, shown(o.path).native(),
                             os_error_text(errno)));
      temp->temp_name.clear();
      return false;
    }
    temp->temp_name.clear();
    step_done();
    return true;
  }

  void untrash(const PathOriginal& o) {
    bool deleted = false;
    for (const auto& op : record_.operations) deleted = deleted || (op.operation == JournalOperation::Delete && op.path == o.path);
    if (!deleted || o.kind == OriginalKind::Absent || look(dir_, o.path).exists || skipped_for_links(o.path)) return;
    (void)take_out_of_trash(o);
  }

  // An item a move took away comes back from wherever it is now (in order
  // from the last move, so that chains unwind).
  void move_home() {
    for (auto op = record_.operations.rbegin(); op != record_.operations.rend(); ++op) {
      if (op->operation != JournalOperation::Move || !op->destination) continue;
      const Present now = look(dir_, *op->destination);
      if (!now.exists) continue;
      for (const auto& o : record_.originals) {
        if (o.kind == OriginalKind::Absent || o.path == *op->destination || !same_entry(o, now)) continue;
        // Its home is free, or holds what a write of the change placed
        // there after the move (replaced by the same rename).
        const Present home = look(dir_, o.path);
        if ((home.exists && !placed_here(o.path, home)) || skipped_for_links(o.path)) break;
        if (rename_entry(dir_, *op->destination, o.path, kDocumentLinks, home.exists)) step_done();
        break;
      }
    }
  }

  void restore_file(const PathOriginal& o) {
    if (holds_original(o) || skipped_for_links(o.path)) return;
    const Present now = look(dir_, o.path);
    // Something the change did not put there (a folder, another file, an
    // item a move brought whose own home is taken) is left and reported, as
    // is a file whose stored copy cannot be read.
    if (now.exists && (!placed_here(o.path, now) || !copy_readable(o))) return;
    // A file the change deleted, or put into the Trash before replacing it,
    // comes back as it was; any other is written again, flushed, and renamed
    // over what the change placed.
    if (!now.exists && take_out_of_trash(o)) return;
    if (!o.hash) return;
    auto bytes = read_original(dir_.root, *o.hash);
    if (!bytes) {
      print_line(fmt::format("Rollback: the stored copy of {} cannot be read: {}", o.path, bytes.error()));
      return;
    }
    auto parent = parent_made(dir_, o.path);
    if (!parent) return;
    if (now.exists && cut_short(o.path, now)) {
      print_line(fmt::format("Rollback: {} was left empty or cut short; its old text is put back", o.path));
    }
    if (now.exists && take_out_of_trash_over(o, *parent)) return;
    auto temp = create_temp_beside(parent->dir.fd, parent->name, static_cast<mode_t>(o.mode), TempStyle::Document);
    if (temp && replace_with(*temp, *bytes)) step_done();
  }

  const ProjectDir& dir_;
  const IntentRecord& record_;
  std::map<std::string, bool> copy_checked_;  // path: its stored copy reads back whole
};

}  // namespace

PathOriginal record_original(const ProjectDir& dir, const std::string& path, std::string& bytes) {
  PathOriginal original;
  original.path = path;
  auto st = stat_entry(dir, path, kDocumentLinks, false);
  if (!st) {
    // Nothing there; a path that cannot be reached is something never replaced.
    if (st.error_code() != ENOENT && st.error_code() != ENOTDIR) original.kind = OriginalKind::Other;
    return original;
  }
  original.identity = identity_of(*st);
  if (S_ISDIR(st->st_mode)) {
    original.kind = OriginalKind::Folder;
    return original;
  }
  original.kind = OriginalKind::Other;
  if (!S_ISREG(st->st_mode)) return original;
  auto opened = open_file(dir, path, kDocumentLinks);
  if (!opened) return original;
  struct stat same{};
  if (::fstat(opened->fd.fd, &same) != 0 || !S_ISREG(same.st_mode) || same.st_ino != st->st_ino) return original;
  auto content = read_all_from(opened->fd.fd);
  if (!content) return original;
  original.identity = identity_of(same);
  original.kind = OriginalKind::File;
  original.hash = sha256_hex(*content);
  original.mode = static_cast<std::uint32_t>(same.st_mode & 07777);
  bytes = std::move(*content);
  return original;
}

std::vector<std::string> folders_to_create(const ProjectDir& dir, const std::vector<std::string>& paths) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    std::vector<std::string> missing;
    for (std::string folder = parent_folder_of(path); !folder.empty(); folder = parent_folder_of(folder)) {
      if (look(dir, folder).exists) break;
      missing.push_back(folder);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (seen.insert(*it).second) folders.push_back(*it);
    }
  }
  return folders;
}

Status apply_proposal_operations(const ProjectDir& dir, int staging_fd, const std::vector<StagedOperation>& operations,
                                 size_t& done) {
  for (const auto& op : operations) {
    auto st = std::visit([&](const auto& o) { return apply_one(dir, staging_fd, o); }, op);
    if (!st) return st;
    ++done;
  }
  return {};
}

bool placed_but_cut_short(const ProjectDir& dir, const JournaledOperation& write) {
  if (write.operation != JournalOperation::Write || !write.placed || !write.new_hash) return false;
  auto opened = open_file(dir, write.path, kDocumentLinks);
  if (!opened) return false;
  struct stat st{};
  if (::fstat(opened->fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_ino) != write.placed->inode) {
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > write.placed->size) return false;
  auto bytes = read_all_from(opened->fd.fd);
  if (!bytes || sha256_hex(*bytes) == *write.new_hash) return false;
  if (bytes->empty() || has_zero_block(*bytes)) return true;
  // Shorter by whole blocks: where the file system stopped writing it out.
  if (bytes->size() < write.placed->size && bytes->size() % kBlock == 0) return true;
  // Bytes that are the start of what the write placed, when a copy of it
  // reads back.
  auto placed = read_original(dir.root, *write.new_hash);
  return placed && placed->starts_with(*bytes);
}

std::vector<std::string> put_back_originals(const ProjectDir& dir, const IntentRecord& record) {
  return PutBack(dir, record).run();
}

void set_put_back_step_hook(std::function<void()> hook) { put_back_step_hook = std::move(hook); }

}  // namespace velna
