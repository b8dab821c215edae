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

#include "platform/checked_exchange.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/trash.hpp"
#include "state/document_lock.hpp"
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

// The folder that will hold `rel`, made with its missing ancestors; their
// parents are flushed now, or left in `later` when given.
Result<Parent> parent_made(const ProjectDir& dir, const std::string& rel, FlushGroup* later = nullptr) {
  const std::string parent = parent_folder_of(rel);
  if (!parent.empty()) {
    if (auto made = make_folders(dir, parent, kDocumentLinks, nullptr, later); !made) return made.failure();
  }
  return open_parent(dir, rel, kDocumentLinks);
}

// What a path holds as the accept knows it: what it read there before
// anything changed, then what each operation left.
struct Expected {
  OriginalKind kind = OriginalKind::Absent;
  EntryIdentity identity;
};

// The operations' view of the project while they run: each checks that the
// paths it touches hold what it expects, so that a writer that came in
// after the accept read them (another program, a save that took no lock)
// is never overwritten nor moved away; the first such path is named.
struct Applying {
  const ProjectDir& dir;
  int staging_fd;
  std::map<std::string, Expected> expected;
  ApplyReport& report;

  Status changed_meanwhile(const std::string& rel) {
    report.changed = rel;
    return fail(fmt::format(fmt::runtime(kChangedWhileAccepting), shown_path(dir, rel).native()));
  }

  // Whether the entry at `name` in `folder` is what the accept expects at `rel`.
  bool as_expected(const std::string& rel, int folder, const char* name) const {
    const auto it = expected.find(rel);
    if (it == expected.end()) return true;  // a path the record does not name: as before
    struct stat st{};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return it->second.kind == OriginalKind::Absent;
    switch (it->second.kind) {
      case OriginalKind::Absent: return false;
      case OriginalKind::File: return S_ISREG(st.st_mode) && identity_of(st) == it->second.identity;
      case OriginalKind::Folder: return S_ISDIR(st.st_mode) && st.st_ino == it->second.identity.inode;
      case OriginalKind::Other: return st.st_ino == it->second.identity.inode;
    }
    return false;
  }

  bool expects_nothing(const std::string& rel) const {
    const auto it = expected.find(rel);
    return it != expected.end() && it->second.kind == OriginalKind::Absent;
  }
};

Status apply_one(Applying& a, const WriteStaged& op, const JournaledOperation& journaled) {
  const ProjectDir& dir = a.dir;
  const std::string shown = shown_path(dir, op.target).native();
  if (look(dir, op.target).is_link) return fail(fmt::format("Security: symlink detected at destination {}", shown));
  if (parent_is_link(dir, op.target)) return fail(fmt::format("Security: symlink detected in parent of {}", shown));
  auto parent = parent_made(dir, op.target, &a.report.folders_made);
  if (!parent) return fail(fmt::format("Failed to create directory for {}: {}", shown, parent.error()));
  const int folder = parent->dir.fd;
  const auto placed = [&] {
    if (journaled.placed) a.expected[op.target] = Expected{OriginalKind::File, *journaled.placed};
    return Status{};
  };
  if (!a.as_expected(op.target, folder, parent->name.c_str())) return a.changed_meanwhile(op.target);
  // Locked before it takes the name: the lock the accept holds is on the
  // file it replaces, which a writer looking at the name no longer finds.
  if (a.report.placed_locks.size() < a.report.most_placed_locks) {
    if (UniqueFd held = lock_file_before_placing(a.staging_fd, op.staged_name); held.valid()) {
      a.report.placed_locks.push_back(std::move(held));
    }
  }
  if (op.trash_first) {
    if (auto st = move_to_trash_at(folder, parent->name, shown); !st) {
      return fail(fmt::format("Failed to delete {}: {}", shown, st.error()));
    }
  }
  // Where the accept found nothing, nothing is replaced: a file made there
  // meanwhile stays.
  const auto it = a.expected.find(op.target);
  const bool replaces_file = it != a.expected.end() && it->second.kind == OriginalKind::File;
  if (op.trash_first || a.expects_nothing(op.target)) {
    if (const int err = rename_no_replace(a.staging_fd, op.staged_name.c_str(), folder, parent->name.c_str());
        err != 0) {
      if (err == EEXIST) return a.changed_meanwhile(op.target);
      return fail(fmt::format("Failed to apply {}: {}", shown, os_error_text(err)));
    }
    return placed();
  }
  if (!replaces_file) {
    if (::renameat(a.staging_fd, op.staged_name.c_str(), folder, parent->name.c_str()) != 0) {
      return fail(fmt::format("Failed to apply {}: {}", shown, os_error_text(errno)));
    }
    return placed();
  }
  auto exchanged = exchange_if_expected(a.staging_fd, op.staged_name, folder, parent->name,
                                        [&](int at, const char* name) { return a.as_expected(op.target, at, name); });
  if (!exchanged) return fail(fmt::format("Failed to apply {}: {}", shown, exchanged.error()));
  switch (*exchanged) {
    case Exchanged::ChangedMeanwhile: return a.changed_meanwhile(op.target);
    case Exchanged::Stranded:
      // The other writer's file stays in the staging folder, which is then
      // kept for a person to look at.
      a.report.staging_holds_other_text = true;
      print_line(fmt::format("Rollback: the text another writer put at {} was set aside in the staging folder as {}",
                             shown, op.staged_name));
      return a.changed_meanwhile(op.target);
    case Exchanged::Placed:
      // What came out is the file the accept read, kept in the content store.
      (void)::unlinkat(a.staging_fd, op.staged_name.c_str(), 0);
      break;
  }
  return placed();
}

Status apply_one(Applying& a, const DeleteTarget& op, const JournaledOperation&) {
  const ProjectDir& dir = a.dir;
  const std::string shown = shown_path(dir, op.target).native();
  if (look(dir, op.target).is_link) return fail(fmt::format("Security: symlink detected at delete target {}", shown));
  auto parent = open_parent(dir, op.target, kDocumentLinks);
  if (!parent) return fail(fmt::format("Failed to delete {}: {}", shown, parent.error()));
  if (!a.as_expected(op.target, parent->dir.fd, parent->name.c_str())) return a.changed_meanwhile(op.target);
  if (auto st = move_to_trash_at(parent->dir.fd, parent->name, shown); !st) {
    return fail(fmt::format("Failed to delete {}: {}", shown, st.error()));
  }
  a.expected[op.target] = Expected{};
  return {};
}

Status apply_one(Applying& a, const MoveItem& op, const JournaledOperation&) {
  const ProjectDir& dir = a.dir;
  const std::string from = shown_path(dir, op.source).native();
  const std::string to = shown_path(dir, op.destination).native();
  if (look(dir, op.source).is_link) return fail(fmt::format("Security: symlink detected at move source {}", from));
  if (look(dir, op.destination).is_link) {
    return fail(fmt::format("Security: symlink detected at move destination {}", to));
  }
  if (parent_is_link(dir, op.destination)) return fail(fmt::format("Security: symlink detected in parent of {}", to));
  auto source = open_parent(dir, op.source, kDocumentLinks);
  if (!source) return fail(fmt::format("Failed to move {} to {}: {}", from, to, source.error()));
  auto target = parent_made(dir, op.destination, &a.report.folders_made);
  if (!target) return fail(fmt::format("Failed to create directory for {}: {}", to, target.error()));
  if (!a.as_expected(op.source, source->dir.fd, source->name.c_str())) return a.changed_meanwhile(op.source);
  if (!a.as_expected(op.destination, target->dir.fd, target->name.c_str())) {
    return a.changed_meanwhile(op.destination);
  }
  if (a.expects_nothing(op.destination)) {
    if (const int err = rename_no_replace(source->dir.fd, source->name.c_str(), target->dir.fd, target->name.c_str());
        err != 0) {
      if (err == EEXIST) return a.changed_meanwhile(op.destination);
      return fail(fmt::format("Failed to move {} to {}: {}", from, to, os_error_text(err)));
    }
  } else if (::renameat(source->dir.fd, source->name.c_str(), target->dir.fd, target->name.c_str()) != 0) {
    return fail(fmt::format("Failed to move {} to {}: {}", from, to, os_error_text(errno)));
  }
  const auto moved = a.expected.find(op.source);
  a.expected[op.destination] = moved == a.expected.end() ? Expected{OriginalKind::Other, {}} : moved->second;
  a.expected[op.source] = Expected{};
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
  PutBack(const ProjectDir& dir, const IntentRecord& record, int staging_fd)
      : dir_(dir), record_(record), staging_fd_(staging_fd) {}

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
  bool take_out_of_trash_over(const PathOriginal& o, const Parent& parent, const Present& placed) {
    auto temp = temp_for(parent, std::nullopt);
    if (!temp) return false;
    temp->fd.reset();
    if (::unlinkat(temp->dir_fd, temp->temp_name.c_str(), 0) != 0) return false;
    if (!restore_from_trash_at(temp->dir_fd, temp->temp_name, shown(o.path), o.identity.inode)) return false;
    if (!put_over_placed(*temp, parent, placed)) {
      // The old file stays under the temp name, never removed: back into
      // the user's folder beside the placed one when it is in the staging
      // folder, which goes once the change is over.
      std::string kept = temp->temp_name;
      if (temp->dir_fd != parent.dir.fd) {
        auto beside = create_temp_beside(parent.dir.fd, parent.name, std::nullopt, TempStyle::Document);
        if (beside) {
          beside->fd.reset();
          (void)::unlinkat(parent.dir.fd, beside->temp_name.c_str(), 0);
          if (rename_no_replace(temp->dir_fd, temp->temp_name.c_str(), parent.dir.fd, beside->temp_name.c_str()) == 0) {
            kept = beside->temp_name;
          }
          beside->temp_name.clear();
        }
      }
      print_line(fmt::format("Rollback: could not put {} back over {}; it is kept beside it", kept,
                             shown(o.path).native()));
      temp->temp_name.clear();
      return false;
    }
    step_done();
    return true;
  }

  // A temp file for a put-back: in the staging folder of the change, where
  // only Velna's own files are and the sweep knows them, so that a kill
  // leaves nothing in the user's folder; beside the file when the change has
  // no staging folder.
  Result<TempBeside> temp_for(const Parent& parent, std::optional<mode_t> mode) const {
    if (staging_fd_ >= 0) return create_temp_beside(staging_fd_, "put-back", mode, TempStyle::Store);
    return create_temp_beside(parent.dir.fd, parent.name, mode, TempStyle::Document);
  }

  // The temp file takes the place of what the change placed, only while it
  // is still that (`placed` as seen when judged): the two trade names in one
  // step, and what came out is checked; another writer's file that came in
  // meanwhile is traded back and kept. What the change placed is removed.
  bool put_over_placed(TempBeside& temp, const Parent& parent, const Present& placed) {
    const auto same = [&](int at, const char* name) {
      struct stat st{};
      return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
             identity_of(st) == placed.identity;
    };
    auto exchanged = exchange_if_expected(temp.dir_fd, temp.temp_name, parent.dir.fd, parent.name, same);
    if (!exchanged) return false;
    switch (*exchanged) {
      case Exchanged::Placed:
        (void)::unlinkat(temp.dir_fd, temp.temp_name.c_str(), 0);
        temp.temp_name.clear();
        return true;
      case Exchanged::ChangedMeanwhile: return false;
      case Exchanged::Stranded:
        print_line(fmt::format("Rollback: another writer's text at {} was set aside as {}", shown(parent.path).native(),
                               temp.temp_name));
        temp.temp_name.clear();
        return true;
    }
    return false;
  }

  // Writes the old bytes into a temp file (flushed) and puts it in place:
  // over what the change placed, or where nothing is (never over anything).
  bool write_back(const PathOriginal& o, const Parent& parent, std::string_view bytes, const Present& now) {
    auto temp = temp_for(parent, static_cast<mode_t>(o.mode));
    if (!temp) return false;
    if (write_all(temp->fd.fd, bytes) != 0 || ::fsync(temp->fd.fd) != 0) return false;
    if (now.exists) return put_over_placed(*temp, parent, now);
    if (rename_no_replace(temp->dir_fd, temp->temp_name.c_str(), parent.dir.fd, parent.name.c_str()) != 0) return false;
    temp->temp_name.clear();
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
        if (!move_home_over_replaced(*op->destination, o, home) &&
            rename_entry(dir_, *op->destination, o.path, kDocumentLinks, home.exists)) {
          step_done();
        }
        break;
      }
    }
  }

  // A mover that replaced a file at its destination goes home only as that
  // file's old text comes back: the old text, written into the staging
  // folder, trades names with the mover, which then goes home from there.
  // The destination holds the mover or its old text at every moment, never
  // nothing. False when that cannot be done (the caller moves it as before).
  bool move_home_over_replaced(const std::string& destination, const PathOriginal& mover, const Present& home) {
    const auto replaced = std::find_if(record_.originals.begin(), record_.originals.end(), [&](const PathOriginal& o) {
      return o.path == destination && o.kind == OriginalKind::File && o.hash;
    });
    if (staging_fd_ < 0 || replaced == record_.originals.end() || mover.kind == OriginalKind::Folder ||
        !copy_readable(*replaced)) {
      return false;
    }
    auto bytes = read_original(dir_.root, *replaced->hash);
    auto at = open_parent(dir_, destination, kDocumentLinks);
    auto to = open_parent(dir_, mover.path, kDocumentLinks);
    if (!bytes || !at || !to) return false;
    auto temp = temp_for(*at, static_cast<mode_t>(replaced->mode));
    if (!temp || write_all(temp->fd.fd, *bytes) != 0 || ::fsync(temp->fd.fd) != 0) return false;
    const Present moved = look(dir_, destination);
    if (!put_over_placed_mover(*temp, *at, moved)) return false;
    // The mover is in the staging folder now, under the temp's name.
    const int err = home.exists ? (::renameat(temp->dir_fd, temp->temp_name.c_str(), to->dir.fd, to->name.c_str()) == 0
                                       ? 0
                                       : errno)
                                : rename_no_replace(temp->dir_fd, temp->temp_name.c_str(), to->dir.fd, to->name.c_str());
    if (err != 0) {
      // Traded back, so the mover is never left in the staging folder; only
      // while the destination still holds the old text just put there.
      struct stat placed{};
      const bool known = ::fstat(temp->fd.fd, &placed) == 0;
      const auto old_text = [&](int dir, const char* name) {
        struct stat st{};
        return known && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == placed.st_ino &&
               st.st_dev == placed.st_dev;
      };
      auto back = exchange_if_expected(temp->dir_fd, temp->temp_name, at->dir.fd, at->name, old_text,
                                       WithoutExchange::Refuse);
      if (back && *back == Exchanged::Placed) return false;
      if (back && *back == Exchanged::Stranded) {
        // The mover is back; another writer's entry came out into the staging folder.
        print_line(fmt::format("Rollback: another writer's entry at {} was set aside as {}", shown(at->path).native(),
                               temp->temp_name));
        temp->temp_name.clear();
        return false;
      }
      print_line(fmt::format("Rollback: {} is kept in the staging folder as {}", mover.path, temp->temp_name));
      temp->temp_name.clear();
      return true;
    }
    temp->temp_name.clear();
    step_done();
    return true;
  }

  // The temp file trades names with the mover, which is kept; only a real
  // exchange will do (a rename over it would remove the mover), and what
  // came out must be the mover, else they trade back.
  bool put_over_placed_mover(TempBeside& temp, const Parent& at, const Present& mover) {
    const auto is_mover = [&](int dir, const char* name) {
      struct stat st{};
      return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == mover.identity.inode;
    };
    auto exchanged =
        exchange_if_expected(temp.dir_fd, temp.temp_name, at.dir.fd, at.name, is_mover, WithoutExchange::Refuse);
    if (!exchanged) return false;
    switch (*exchanged) {
      case Exchanged::Placed: return true;
      case Exchanged::ChangedMeanwhile: return false;
      case Exchanged::Stranded:
        print_line(fmt::format("Rollback: another writer's entry at {} was set aside as {}", shown(at.path).native(),
                               temp.temp_name));
        temp.temp_name.clear();
        return false;
    }
    return false;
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
    if (now.exists && take_out_of_trash_over(o, *parent, now)) return;
    if (write_back(o, *parent, *bytes, now)) step_done();
  }

  const ProjectDir& dir_;
  const IntentRecord& record_;
  int staging_fd_;  // the change's staging folder, or -1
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
                                 const IntentRecord& record, ApplyReport& report) {
  Applying a{dir, staging_fd, {}, report};
  for (const auto& o : record.originals) a.expected[o.path] = Expected{o.kind, o.identity};
  for (size_t i = 0; i < operations.size(); ++i) {
    const JournaledOperation none;
    const JournaledOperation& journaled = i < record.operations.size() ? record.operations[i] : none;
    auto st = std::visit([&](const auto& o) { return apply_one(a, o, journaled); }, operations[i]);
    if (!st) return st;
    ++report.done;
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

std::vector<std::string> put_back_originals(const ProjectDir& dir, const IntentRecord& record, int staging_fd) {
  return PutBack(dir, record, staging_fd).run();
}

void set_put_back_step_hook(std::function<void()> hook) { put_back_step_hook = std::move(hook); }

}  // namespace velna
