#include "state/atomic_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "state/app_state.hpp"
#include "state/data_dirs.hpp"
#include "state/lock_owner.hpp"
#include "state/lock_sightings.hpp"
#include "state/lock_waits.hpp"
#include "support/pause_point.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kQuickLockDelay{100};
constexpr int kQuickLockAttempts = 3;

struct RetryPlan {
  int attempts;
  std::chrono::milliseconds delay;
};

RetryPlan plan_for(WriteMode mode) {
  return mode == WriteMode::Patient ? RetryPlan{20, std::chrono::milliseconds(500)}
                                    : RetryPlan{3, std::chrono::milliseconds(100)};
}

// Age of a last-write time; none when it lies in the future.
std::optional<std::chrono::nanoseconds> age_of(const timespec& mtime) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto to_ns = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto age = to_ns(now) - to_ns(mtime);
  if (age < std::chrono::nanoseconds::zero()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(age);
}

std::string name_text(const fs::path& name) {
  std::string out;
  decode_utf8_lossy(name.native(), out);
  return out;
}

// A stored file as the lock protocol and the atomic write see it: its folder
// held open, and its name there.
struct Site {
  UniqueFd folder;
  std::string name;
  fs::path shown;           // the file's full path, for messages
  std::string open_error;   // why the folder could not be opened
  std::string lock_name() const { return name + ".lock"; }
  fs::path shown_lock() const { return lock_path_for(shown); }
};

Site site_of(const fs::path& file) {
  Site site;
  site.shown = file;
  site.name = file.filename().native();
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  site.folder = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!site.folder.valid()) site.open_error = os_error_text(errno);
  return site;
}

Site site_of(const ProjectDir& dir, std::string_view rel) {
  Site site;
  site.shown = shown_path(dir, rel);
  auto parent = open_parent(dir, rel, Links::None);
  if (!parent) {
    site.name = site.shown.filename().native();
    site.open_error = parent.error();
    return site;
  }
  site.folder = std::move(parent->dir);
  site.name = std::move(parent->name);
  return site;
}

// The locks this thread holds, so that taking one again (a store operation
// called by a caller that already holds its lock) succeeds at once instead
// of waiting for itself.
thread_local std::vector<LockId> held_locks;

std::optional<LockId> lock_identity(int folder, const std::string& lock_name) {
  struct stat st{};
  if (folder < 0 || ::fstat(folder, &st) != 0) return std::nullopt;
  return LockId{st.st_dev, st.st_ino, lock_name};
}

std::vector<LockId>::iterator find_held(const LockId& lock) {
  return std::find_if(held_locks.begin(), held_locks.end(), [&](const LockId& h) { return same_lock(h, lock); });
}

bool held_by_this_thread(const Site& site) {
  const auto id = lock_identity(site.folder.fd, site.lock_name());
  return id && find_held(*id) != held_locks.end();
}

bool lock_exists_at(const Site& site) {
  struct stat st{};
  return site.folder.valid() && ::fstatat(site.folder.fd, site.lock_name().c_str(), &st, 0) == 0;
}

Status remove_lock_at(int folder, const std::string& lock_name, const fs::path& shown_lock) {
  struct stat st{};
  const bool found = ::fstatat(folder, lock_name.c_str(), &st, 0) == 0;
  const bool is_dir = found && S_ISDIR(st.st_mode);
  const int rc = ::unlinkat(folder, lock_name.c_str(), is_dir ? AT_REMOVEDIR : 0);
  if (rc == 0) note_lock_released();
  if (rc == 0 || errno == ENOENT) return {};
  return fail(fmt::format("Failed to remove stale lock {}: {}", shown_lock.native(), os_error_text(errno)));
}

// Names of this program's own beside a lock "F.lock": a lock being made
// ("F.lock.velna-new-<pid>-<n>", renamed into place once its owner is
// written) and an abandoned lock moved aside to be judged and removed
// ("F.lock.velna-old-<pid>-<n>"). Each lives for a moment; one left by a
// killed process is swept by sweep_side_names.
constexpr std::string_view kNewLockTag = ".velna-new-";
constexpr std::string_view kOldLockTag = ".velna-old-";
std::atomic<std::uint64_t> side_names_made{0};

std::string side_name(const std::string& lock_name, std::string_view tag) {
  return fmt::format("{}{}{}-{}", lock_name, tag, ::getpid(), ++side_names_made);
}

// Whether `name` is one of the side names of `lock_name`, exactly in the
// form above.
bool is_side_name(std::string_view name, const std::string& lock_name) {
  if (!name.starts_with(lock_name)) return false;
  name.remove_prefix(lock_name.size());
  if (name.starts_with(kNewLockTag)) {
    name.remove_prefix(kNewLockTag.size());
  } else if (name.starts_with(kOldLockTag)) {
    name.remove_prefix(kOldLockTag.size());
  } else {
    return false;
  }
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size() || name.size() > 41) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

// write_atomic's message for a failed step of replace_with.
std::string replace_failure_text(ReplaceStep step, const std::string& error) {
  if (step == ReplaceStep::Rename) return fmt::format("Failed to rename temp file: {}", error);
  if (step == ReplaceStep::FolderFlush) return error;
  return fmt::format("Failed to write temp file: {}", error);
}

enum class Staleness { Held, Aged, OwnerEnded };

// Stale: older than max_age, or made by a process of this machine that has
// ended since (its age does not matter then). A lock dated ahead of the
// clock cannot be aged by it: unless a running process of this machine owns
// it, it is stale once this process has seen it unchanged for longer than
// max_age (lock_sightings.hpp). `st` is the entry as seen.
Staleness staleness_of(int folder, const std::string& name, const struct stat& st, std::chrono::nanoseconds max_age) {
  const auto age = age_of(st.st_mtim);
  if (age && *age > max_age) return Staleness::Aged;
  const LockOwnerState owner = lock_owner_state(folder, name, st);
  if (owner == LockOwnerState::Ended) return Staleness::OwnerEnded;
  if (!age && owner == LockOwnerState::Unknown && std::chrono::steady_clock::now() - lock_first_seen(st) > max_age) {
    return Staleness::Aged;
  }
  return Staleness::Held;
}

// A patient taker waits past its usual time for a lock this process can
// judge only by watching it (dated ahead of the clock, no running owner),
// until it has watched it for the stale age: true while that time has not
// come (and at most kStaleLockAge past the usual wait that began at `start`).
bool judging_by_sight(const Site& site, std::chrono::steady_clock::time_point start) {
  struct stat st{};
  if (!site.folder.valid() || ::fstatat(site.folder.fd, site.lock_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (age_of(st.st_mtim) || lock_owner_state(site.folder.fd, site.lock_name(), st) != LockOwnerState::Unknown) {
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  const auto judged_at = lock_first_seen(st) + kStaleLockAge + 2 * kLockPollInterval;
  return now < judged_at && now < start + kLockTimeout + kStaleLockAge + 2 * kLockPollInterval;
}

// The kernel's no-replace rename alone, never the platform layer's
// test-then-move fallback (rename_no_replace): a lock moved aside or put back
// by a test and a move could land on a newer lock. Without it (EINVAL or
// ENOSYS) the caller takes its own way.
bool rename_by_kernel_no_replace(int folder, const std::string& from, const std::string& to) {
  return ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0;
}

// This process's turn, among the takers of this program, to take over an
// abandoned lock in a folder (an advisory lock on the folder, which a killed
// taker lets go of). A file system without such locks gives the turn at
// once; a turn that does not come within a while is not taken (the lock is
// then treated as held, and looked at again at the next try).
struct TakeoverTurn {
  UniqueFd folder;
  bool taken = false;
  explicit TakeoverTurn(int at) : folder(::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!folder.valid()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      if (::flock(folder.fd, LOCK_EX | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) {
        taken = true;
        return;
      }
      if (std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

// An abandoned lock is taken over in one step that cannot hit a newer one:
// judged again once no other taker of this program can act, moved aside to a
// name of this process's own, and judged once more there, where no one else
// can reach it. Only what is still abandoned is removed; a newer lock that
// took the name after the judgement (the connector removed the old one by
// its age and someone made theirs) goes back into place.
bool clear_stale_at(const Site& site, std::chrono::nanoseconds max_age) {
  if (!site.folder.valid()) return false;
  const int folder = site.folder.fd;
  const std::string lock = site.lock_name();
  struct stat st{};
  if (::fstatat(folder, lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (staleness_of(folder, lock, st, max_age) == Staleness::Held) return false;
  const TakeoverTurn turn(folder);
  if (!turn.taken) return false;
  if (::fstatat(folder, lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const Staleness stale = staleness_of(folder, lock, st, max_age);
  if (stale == Staleness::Held) return false;
  const std::string aside = side_name(lock, kOldLockTag);
  if (!rename_by_kernel_no_replace(folder, lock, aside)) {
    if (errno == ENOENT) return false;  // gone already (the connector removed it)
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system whose renames cannot refuse to replace: removed by
      // name, as judged a moment ago while no other taker of this program
      // could act.
      print_line(stale == Staleness::Aged
                     ? fmt::format("Detected stale lock on {}, removing", site.shown_lock().native())
                     : fmt::format("Detected lock of an ended process on {}, removing", site.shown_lock().native()));
      auto removed = remove_lock_at(folder, lock, site.shown_lock());
      if (!removed) print_line(fmt::format("Warning: {}", removed.error()));
      return removed.ok();
    }
    print_line(fmt::format("Warning: Failed to remove stale lock {}: {}", site.shown_lock().native(),
                           os_error_text(errno)));
    return false;
  }
  struct stat moved{};
  if (::fstatat(folder, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
      staleness_of(folder, aside, moved, max_age) == Staleness::Held) {
    if (!rename_by_kernel_no_replace(folder, aside, lock) && errno != ENOENT) {
      print_line(fmt::format("Warning: Could not put back the lock {}: {}", site.shown_lock().native(),
                             os_error_text(errno)));
    }
    return false;
  }
  print_line(stale == Staleness::Aged
                 ? fmt::format("Detected stale lock on {}, removing", site.shown_lock().native())
                 : fmt::format("Detected lock of an ended process on {}, removing", site.shown_lock().native()));
  if (::unlinkat(folder, aside.c_str(), S_ISDIR(moved.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    // Not an empty folder: not one this protocol removes, so it stays the lock.
    print_line(fmt::format("Warning: Failed to remove stale lock {}: {}", site.shown_lock().native(),
                           os_error_text(errno)));
    (void)rename_by_kernel_no_replace(folder, aside, lock);
    return false;
  }
  note_lock_released();
  return true;
}

// Removes the side names of F's lock that a killed process left: exactly of
// this program's form, a folder, and abandoned as a lock would be (its owner
// ended, or older than the stale age, far longer than one lives). A folder
// that is not empty stays.
void sweep_side_names(const Site& site) {
  if (!site.folder.valid()) return;
  auto entries = list_open_folder(site.folder.fd);
  if (!entries) return;
  const std::string lock = site.lock_name();
  for (const FolderEntry& entry : *entries) {
    if (entry.type != DT_DIR && entry.type != DT_UNKNOWN) continue;
    if (!is_side_name(entry.name, lock)) continue;
    struct stat st{};
    if (::fstatat(site.folder.fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (staleness_of(site.folder.fd, entry.name, st, kStaleLockAge) == Staleness::Held) continue;
    (void)::unlinkat(site.folder.fd, entry.name.c_str(), AT_REMOVEDIR);
  }
}

// The contents of the string forms, written in one piece.
WriteContents whole_text(std::string_view contents) {
  return WriteContents{contents.size(), [contents](int fd) -> Status {
                         if (const int err = write_all(fd, contents); err != 0) return fail(os_error_text(err));
                         return {};
                       }};
}

// With `later`, the folder's flush is left to the group's owner (see
// replace_with); the file itself is flushed before its rename either way.
Status write_atomic_at(const Site& site, const WriteContents& contents, FlushGroup* later = nullptr,
                       FileIdentity* written = nullptr) {
  if (!site.folder.valid()) return fail(fmt::format("Failed to write temp file: {}", site.open_error));
  auto temp = create_temp_beside(site.folder.fd, site.name, std::nullopt, TempStyle::Store);
  if (!temp) return fail(fmt::format("Failed to write temp file: {}", temp.error()));
  if (auto filled = contents.fill(temp->fd.fd); !filled) {
    return fail(fmt::format("Failed to write temp file: {}", filled.error()));
  }
  // Every byte is written: neither the flush nor the rename changes what
  // identifies the file.
  if (written) {
    struct stat st{};
    if (::fstat(temp->fd.fd, &st) != 0) return fail(fmt::format("Failed to write temp file: {}", os_error_text(errno)));
    *written = file_identity_of(st);
  }
  // The bytes are in the temp file: what is left is the flush and the rename.
  ReplaceStep step{};
  if (auto replaced = replace_with(*temp, std::string_view(), &step, later); !replaced) {
    return fail(replace_failure_text(step, replaced.error()));
  }
  return {};
}

thread_local LockTakenHook lock_taken_hook;

// Makes F's lock folder, with this process named as its owner; false (errno
// set by mkdirat) when it cannot be made. The lock appears with its owner:
// made under a side name, its owner written, then renamed into place unless
// a lock is there, so that a kill at any point never leaves a lock of this
// program without its owner. Where renames cannot refuse to replace, or a
// side name cannot be made, the folder is made in place and owned after.
bool make_lock_folder(const Site& site) {
  const int folder = site.folder.fd;
  const std::string lock = site.lock_name();
  std::string temp = side_name(lock, kNewLockTag);
  bool made = ::mkdirat(folder, temp.c_str(), 0777) == 0;
  // One that a killed process of the same number left is passed over.
  for (int tries = 1; !made && errno == EEXIST && tries < 4; ++tries) {
    temp = side_name(lock, kNewLockTag);
    made = ::mkdirat(folder, temp.c_str(), 0777) == 0;
  }
  if (made) {
    mark_lock_owner(folder, temp);
    if (rename_by_kernel_no_replace(folder, temp, lock)) return true;
    const int err = errno;
    (void)::unlinkat(folder, temp.c_str(), AT_REMOVEDIR);
    if (err != EINVAL && err != ENOSYS && err != EPERM) {
      errno = err;
      return false;
    }
  }
  if (::mkdirat(folder, lock.c_str(), 0777) != 0) return false;
  mark_lock_owner(folder, lock);
  return true;
}

// Tells the hook of a lock directory just made.
void note_lock_taken(const Site& site) {
  if (!lock_taken_hook) return;
  struct stat st{};
  if (::fstatat(site.folder.fd, site.lock_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    lock_taken_hook(site.shown_lock(), st);
  }
}

// The side names of a lock site are swept the first time this process takes
// that lock (they are left only by a kill, so once a run is enough).
void sweep_side_names_once(const Site& site, const std::optional<LockId>& id) {
  static std::mutex* mutex = new std::mutex();  // outlive detached threads at exit
  static auto* swept = new std::vector<LockId>();
  if (!id) return;
  {
    std::lock_guard lock(*mutex);
    if (std::any_of(swept->begin(), swept->end(), [&](const LockId& s) { return same_lock(s, *id); })) return;
    swept->push_back(*id);
  }
  sweep_side_names(site);
}

Result<FileLockGuard> take_lock(Site site, WriteMode mode) {
  const auto start = std::chrono::steady_clock::now();
  if (!site.folder.valid()) {
    return fail(fmt::format("Failed to acquire lock on {}: {}", site.shown.native(), site.open_error));
  }
  const auto id = lock_identity(site.folder.fd, site.lock_name());
  if (id && find_held(*id) != held_locks.end()) return FileLockGuard(UniqueFd(), std::string(), site.shown_lock());
  sweep_side_names_once(site, id);
  // Threads of this process already waiting for the lock go first: a thread
  // that takes it again and again (a loop of short holds) would otherwise
  // win every release before a woken waiter runs, and starve it to its time
  // limit. Each waiter leaves the list once it has the lock or gives up.
  if (id && mode == WriteMode::Patient && lock_waited_for(*id)) {
    wait_until_no_one_waits(*id, std::chrono::duration_cast<std::chrono::milliseconds>(kLockTimeout));
  }
  // A patient taker waits as one of this process's waiters, woken by any
  // release here; a holder in another process is seen at the next poll.
  std::optional<LockWaiter> waiting;
  // Short holds are the rule: the first polls come soon and each waits twice
  // as long as the one before, up to the poll interval.
  std::chrono::milliseconds poll{10};
  for (int attempt = 1;; ++attempt) {
    if (lock_exists_at(site)) clear_stale_at(site, kStaleLockAge);
    const std::uint64_t releases = lock_releases_so_far();
    if (make_lock_folder(site)) {
      note_lock_taken(site);
      if (id) held_locks.push_back(*id);
      std::string lock_name = site.lock_name();
      fs::path shown_lock = site.shown_lock();
      return FileLockGuard(std::move(site.folder), std::move(lock_name), std::move(shown_lock));
    }
    if (errno != EEXIST) {
      return fail(fmt::format("Failed to acquire lock on {}: {}", site.shown.native(), os_error_text(errno)));
    }
    if (mode == WriteMode::Quick) {
      if (attempt >= kQuickLockAttempts) {
        return fail(fmt::format("Timed out waiting for lock on {} (waited 0.2s)", site.shown.native()));
      }
      std::this_thread::sleep_for(kQuickLockDelay);
      continue;
    }
    if (std::chrono::steady_clock::now() - start >= kLockTimeout && !judging_by_sight(site, start)) {
      return fail(fmt::format("Timed out waiting for lock on {} (waited {}s)", site.shown.native(),
                              kLockTimeout.count()));
    }
    if (!waiting && id) {
      pause_point("store-lock-busy");
      waiting.emplace(*id);
    }
    wait_for_lock_release(releases, poll);
    poll = std::min(poll * 2, kLockPollInterval);
  }
}

}  // namespace

fs::path lock_path_for(const fs::path& file) { return fs::path(file.native() + ".lock"); }

bool lock_exists(const fs::path& file) { return lock_exists_at(site_of(file)); }
bool lock_exists(const ProjectDir& dir, std::string_view rel) { return lock_exists_at(site_of(dir, rel)); }

Status remove_lock_entry(const fs::path& lock_path) {
  const Site site = site_of(lock_path);
  if (!site.folder.valid()) {
    return fail(fmt::format("Failed to remove stale lock {}: {}", lock_path.native(), site.open_error));
  }
  return remove_lock_at(site.folder.fd, site.name, lock_path);
}

bool clear_stale_lock(const fs::path& file, std::chrono::nanoseconds max_age) {
  const Site site = site_of(file);
  sweep_side_names(site);
  return clear_stale_at(site, max_age);
}

bool clear_stale_lock(const ProjectDir& dir, std::string_view rel, std::chrono::nanoseconds max_age) {
  const Site site = site_of(dir, rel);
  sweep_side_names(site);
  return clear_stale_at(site, max_age);
}

bool lock_still_held(const ProjectDir& dir, std::string_view rel) {
  const Site site = site_of(dir, rel);
  if (lock_exists_at(site)) clear_stale_at(site, kStaleLockAge);
  return lock_exists_at(site);
}

Status write_atomic(const fs::path& file, std::string_view contents, FlushGroup* later) {
  return write_atomic_at(site_of(file), whole_text(contents), later);
}

Status write_atomic(const ProjectDir& dir, std::string_view rel, std::string_view contents, FlushGroup* later,
                    FileIdentity* written) {
  return write_atomic_at(site_of(dir, rel), whole_text(contents), later, written);
}

Status write_atomic(const ProjectDir& dir, std::string_view rel, const WriteContents& contents, FlushGroup* later,
                    FileIdentity* written) {
  return write_atomic_at(site_of(dir, rel), contents, later, written);
}

LockTakenHook set_lock_taken_hook(LockTakenHook hook) { return std::exchange(lock_taken_hook, std::move(hook)); }

LockTakenHook current_lock_taken_hook() { return lock_taken_hook; }

Status write_atomic_together(const ProjectDir& dir, const std::vector<StoreFileWrite>& files, size_t* failed,
                             FlushGroup* alongside, FlushGroup* folders_later) {
  std::vector<Site> sites;
  std::vector<TempBeside> temps;
  std::vector<std::string_view> contents;
  sites.reserve(files.size());
  temps.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (failed) *failed = i;
    sites.push_back(site_of(dir, files[i].rel));
    const Site& site = sites.back();
    if (!site.folder.valid()) return fail(fmt::format("Failed to write temp file: {}", site.open_error));
    auto temp = create_temp_beside(site.folder.fd, site.name, std::nullopt, TempStyle::Store);
    if (!temp) return fail(fmt::format("Failed to write temp file: {}", temp.error()));
    temps.push_back(std::move(*temp));
    contents.push_back(files[i].contents);
  }
  ReplaceStep step{};
  if (auto replaced = replace_all_with(temps, contents, failed, &step, alongside, folders_later); !replaced) {
    return fail(replace_failure_text(step, replaced.error()));
  }
  return {};
}

Status write_with_recovery(const fs::path& file, std::string_view contents, WriteMode mode, bool* written) {
  if (written) *written = false;
  const auto start = std::chrono::steady_clock::now();
  const Site site = site_of(file);
  const RetryPlan plan = plan_for(mode);
  for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
    if (lock_exists_at(site)) clear_stale_at(site, kStaleLockAge);
    if (!lock_exists_at(site)) {
      auto st = write_atomic_at(site, whole_text(contents));
      if (st) {
        if (written) *written = true;
        return {};
      }
      if (attempt == plan.attempts) {
        if (mode == WriteMode::Patient) return st;
        print_line(fmt::format("Warning: Could not write {} after {} attempts: {}", file.native(), plan.attempts,
                               st.error()));
        return {};
      }
    }
    // The last try is put off while a lock is judged by watching it.
    if (attempt == plan.attempts - 1 && mode == WriteMode::Patient && judging_by_sight(site, start)) --attempt;
    if (attempt < plan.attempts) std::this_thread::sleep_for(plan.delay);
  }
  if (mode == WriteMode::Patient) return fail(std::string(kLockBusyMessage));
  print_line(fmt::format("Warning: Could not write {} (locked), will retry later", file.native()));
  return {};
}

Status write_with_recovery(const ProjectDir& dir, std::string_view rel, std::string_view contents, WriteMode mode,
                           bool* written) {
  return write_with_recovery(dir, rel, whole_text(contents), mode, written);
}

Status write_with_recovery(const ProjectDir& dir, std::string_view rel, const WriteContents& contents, WriteMode mode,
                           bool* written) {
  if (written) *written = false;
  const Site site = site_of(dir, rel);
  if (held_by_this_thread(site)) {
    auto st = write_atomic_at(site, contents);
    if (st && written) *written = true;
    if (st || mode == WriteMode::Patient) return st;
    print_line(fmt::format("Warning: Could not write {} after 1 attempt: {}", site.shown.native(), st.error()));
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  const RetryPlan plan = plan_for(mode);
  for (int attempt = 1; attempt <= plan.attempts; ++attempt) {
    if (lock_exists_at(site)) clear_stale_at(site, kStaleLockAge);
    if (site.folder.valid() && make_lock_folder(site)) {
      note_lock_taken(site);
      auto st = write_atomic_at(site, contents);
      if (auto released = remove_lock_at(site.folder.fd, site.lock_name(), site.shown_lock()); !released) {
        print_line(fmt::format("Warning: failed to release lock {}: {}", site.shown_lock().native(), released.error()));
      }
      if (st) {
        if (written) *written = true;
        return {};
      }
      if (attempt == plan.attempts) {
        if (mode == WriteMode::Patient) return st;
        print_line(fmt::format("Warning: Could not write {} after {} attempts: {}", site.shown.native(),
                               plan.attempts, st.error()));
        return {};
      }
    } else if (!site.folder.valid() || errno != EEXIST) {
      // No folder to write in (or none that may be used): no wait helps.
      const std::string reason = site.folder.valid() ? os_error_text(errno) : site.open_error;
      auto st = fail(fmt::format("Failed to write temp file: {}", reason));
      if (mode == WriteMode::Patient) return st;
      print_line(fmt::format("Warning: Could not write {} after {} attempts: {}", site.shown.native(), plan.attempts,
                             st.message));
      return {};
    }
    // The last try is put off while a lock is judged by watching it.
    if (attempt == plan.attempts - 1 && mode == WriteMode::Patient && judging_by_sight(site, start)) --attempt;
    if (attempt < plan.attempts) std::this_thread::sleep_for(plan.delay);
  }
  if (mode == WriteMode::Patient) return fail(std::string(kLockBusyMessage));
  print_line(fmt::format("Warning: Could not write {} (locked), will retry later", site.shown.native()));
  return {};
}

FileLockGuard::~FileLockGuard() {
  if (!lock_name.empty()) release_file_lock(*this);
}

Result<FileLockGuard> acquire_file_lock(const fs::path& file) { return take_lock(site_of(file), WriteMode::Patient); }

Result<FileLockGuard> acquire_file_lock(const ProjectDir& dir, std::string_view rel, WriteMode mode) {
  return take_lock(site_of(dir, rel), mode);
}

void release_file_lock(FileLockGuard& guard) {
  if (guard.lock_name.empty()) return;
  if (const auto id = lock_identity(guard.folder.fd, guard.lock_name)) {
    if (auto it = find_held(*id); it != held_locks.end()) held_locks.erase(it);
  }
  if (auto removed = remove_lock_at(guard.folder.fd, guard.lock_name, guard.lock_path); !removed) {
    print_line(fmt::format("Warning: failed to release lock {}: {}", guard.lock_path.native(), removed.error()));
  }
  guard.lock_name.clear();
  guard.folder.reset();
}

bool lock_wanted_elsewhere(const FileLockGuard& guard) {
  if (guard.lock_name.empty()) return false;
  const auto id = lock_identity(guard.folder.fd, guard.lock_name);
  return id && lock_waited_for(*id);
}

Status yield_file_lock(FileLockGuard& guard) {
  if (guard.lock_name.empty()) return {};
  const auto id = lock_identity(guard.folder.fd, guard.lock_name);
  if (!id || !lock_waited_for(*id)) return {};
  // Stepping aside is a courtesy: without a second handle on the folder to
  // take the lock back through, the lock is kept.
  Site site;
  site.folder = UniqueFd(::dup(guard.folder.fd));
  if (!site.folder.valid()) return {};
  constexpr size_t kSuffix = std::string_view(".lock").size();
  const std::string& lock = guard.lock_path.native();
  site.name = guard.lock_name.substr(0, guard.lock_name.size() - kSuffix);
  site.shown = fs::path(lock.substr(0, lock.size() - kSuffix));
  release_file_lock(guard);
  // Long enough for a waiter to be scheduled and take it; a waiter that
  // never does (it gave up) does not hold this thread past that.
  wait_until_no_one_waits(*id, kLockPollInterval);
  auto again = take_lock(std::move(site), WriteMode::Patient);
  if (!again) return again.failure();
  guard.folder = std::move(again->folder);
  guard.lock_name = std::exchange(again->lock_name, std::string());
  guard.lock_path = again->lock_path;
  return {};
}

std::vector<std::string> clean_stale_locks(const std::vector<fs::path>& files, std::chrono::nanoseconds max_age) {
  std::vector<std::string> removed;
  for (const fs::path& file : files) {
    if (clear_stale_lock(file, max_age) && file.has_filename()) removed.push_back(name_text(file.filename()));
  }
  return removed;
}

std::vector<std::string> clean_user_stale_locks() {
  const auto dir = user_data_dir();
  if (!dir) return {};
  return clean_stale_locks({*dir / "config.json", *dir / "preferences.json", *dir / "desktop_status.json"},
                           kStaleLockAge);
}

std::vector<std::string> clean_project_stale_locks(AppState& state) {
  const auto root_text = root_path_copy(state);
  if (!root_text) return {};
  auto dir = open_project_dir(*root_text);
  if (!dir) return {};
  std::vector<std::string> removed;
  for (const std::string_view rel : {std::string_view(".velna_proposals.json"), std::string_view(".velna_reads.json"),
                                     std::string_view(".velna.nosync/graph_index.json"),
                                     std::string_view(".velna.nosync/semantic/index.json")}) {
    if (clear_stale_lock(*dir, rel, kStaleLockAge)) removed.push_back(name_text(fs::path(rel).filename()));
  }
  return removed;
}

}  // namespace velna
