#pragma once
// Stored files are replaced whole. Files that the assistant's connector also
// writes follow one protocol on both sides: a writer busy with file F holds a
// lock directory "F.lock"; a lock untouched for more than 15 s is abandoned
// and anyone may remove it. A lock this program makes also names its owner
// (lock_owner.hpp): one whose owner has ended is abandoned at once.
//
// write_atomic: temp file (created exclusively, flushed to disk), then a
//   rename over F, so a reader sees the old file or the new one, never a mix,
//   then F's folder flushed, so the new file outlives a power cut once the
//   call answers.
// write_with_recovery: waits while another writer's lock is present, then
//   writes; patient for the user's data (reports a busy error), quick for
//   caches and indexes (only warns).
// acquire_file_lock: takes F's lock for a read-modify-write; the returned
//   guard releases it when it goes away.
//
// Each comes in two forms: by a full path (the per-user files, whose folder
// is outside any project), and by a path relative to an open project folder
// (the project's stores and shared files), resolved beneath it with no link
// allowed anywhere on the path (Links::None of project_dir.hpp): a link where
// a store folder or file should be is refused and nothing is written there.
// Messages name the file by the root's path joined with the relative path.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "support/result.hpp"

namespace velna {

struct AppState;

inline constexpr std::chrono::seconds kStaleLockAge{15};
inline constexpr std::chrono::milliseconds kLockPollInterval{200};
inline constexpr std::chrono::seconds kLockTimeout{10};

inline constexpr std::string_view kLockBusyMessage =
    "Claude is currently updating this project. Your changes will be saved in a moment...";

enum class WriteMode {
  Patient,  // 20 attempts 500 ms apart, then the busy error (user files)
  Quick,    // 3 attempts 100 ms apart, then only a warning (caches, indexes)
};

// F's path text followed by ".lock".
std::filesystem::path lock_path_for(const std::filesystem::path& file);

// True when anything (a folder or a file) is at F's lock path.
bool lock_exists(const std::filesystem::path& file);
bool lock_exists(const ProjectDir& dir, std::string_view rel);

// Removes a lock folder (which must be empty) or a lock file; nothing there
// counts as success.
Status remove_lock_entry(const std::filesystem::path& lock_path);

// Removes F's lock when it was last written more than max_age ago, or when
// it names an owner that has ended (a process of this machine, killed while
// it held the lock; "Detected lock of an ended process on {}, removing"); true
// only when it removed one. A lock dated ahead of the clock is aged by how
// long this process has seen it unchanged instead (lock_sightings.hpp),
// unless a running process of this machine owns it.
// The takers of this program take turns (an advisory lock on F's folder), and
// the lock judged abandoned is renamed aside to a name of this process's own
// and judged again there before it is removed, so a newer lock that took F's
// lock name after the judgement is put back, never removed. The clearing forms
// also sweep what a killed process of this program left beside F's lock while
// making or clearing one (its owner ended, or as old as an abandoned lock);
// acquire_file_lock does the same the first time it takes a lock in a run.
bool clear_stale_lock(const std::filesystem::path& file, std::chrono::nanoseconds max_age);
bool clear_stale_lock(const ProjectDir& dir, std::string_view rel, std::chrono::nanoseconds max_age);
// Whether F's lock is there once a stale one (15 s old, or its owner ended)
// is cleared.
bool lock_still_held(const ProjectDir& dir, std::string_view rel);

// "Failed to write temp file: {}" (the folder cannot be opened, or the temp
// file cannot be made or written) or "Failed to rename temp file: {}"; F is
// then unchanged and the temp file gone. "Failed to flush: {}": F is
// replaced, but its folder could not be flushed.
// The file is always flushed before its rename. With `later`, its folder is
// not flushed here: it goes into the group, whose owner flushes it (one
// flush for all the files of the folder) before the reply. `written`, when
// given, gets the identity of the file put in place.
Status write_atomic(const std::filesystem::path& file, std::string_view contents, FlushGroup* later = nullptr);
Status write_atomic(const ProjectDir& dir, std::string_view rel, std::string_view contents,
                    FlushGroup* later = nullptr, FileIdentity* written = nullptr);

// Several files of the project's stores replaced as one step (write_atomic's
// messages): every temp file written, all flushed together, then renamed in
// the order given, so a file that names another (an index naming a blob)
// never reaches the disk before it, then their folders flushed together
// (into `folders_later` instead, when given). When one fails, no file is
// replaced; `failed`, when given, gets its position. What `alongside` holds
// is flushed with the files, before the first rename (and the group
// emptied).
struct StoreFileWrite {
  std::string rel;
  std::string contents;
};
Status write_atomic_together(const ProjectDir& dir, const std::vector<StoreFileWrite>& files,
                             size_t* failed = nullptr, FlushGroup* alongside = nullptr,
                             FlushGroup* folders_later = nullptr);

// `written`, when given, tells whether the bytes reached the file (quick mode
// answers success either way). The path form waits while F's lock is there,
// then writes; the project form takes F's lock for the write itself, so that
// another process's load-change-save of F is never cut into.
Status write_with_recovery(const std::filesystem::path& file, std::string_view contents, WriteMode mode,
                           bool* written = nullptr);
Status write_with_recovery(const ProjectDir& dir, std::string_view rel, std::string_view contents, WriteMode mode,
                           bool* written = nullptr);

// Contents that the caller writes into the temp file itself, so that a large
// text never has to be held whole: `fill` gets the open, empty temp file and
// writes `size` bytes as it likes (at offsets, from several threads); its
// error is the operating system's text. The protocol is that of the string
// form above.
struct WriteContents {
  size_t size = 0;
  std::function<Status(int fd)> fill;
};
Status write_with_recovery(const ProjectDir& dir, std::string_view rel, const WriteContents& contents, WriteMode mode,
                           bool* written = nullptr);
// write_atomic of contents the caller writes itself.
Status write_atomic(const ProjectDir& dir, std::string_view rel, const WriteContents& contents,
                    FlushGroup* later = nullptr, FileIdentity* written = nullptr);

// Holds a lock taken by acquire_file_lock; releases it when it goes away.
struct FileLockGuard {
  UniqueFd folder;                   // the folder that holds the lock
  std::string lock_name;             // F's name plus ".lock"
  std::filesystem::path lock_path;   // for messages

  FileLockGuard(UniqueFd dir, std::string name, std::filesystem::path path)
      : folder(std::move(dir)), lock_name(std::move(name)), lock_path(std::move(path)) {}
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  FileLockGuard(FileLockGuard&& other) noexcept
      : folder(std::move(other.folder)), lock_name(std::move(other.lock_name)), lock_path(std::move(other.lock_path)) {
    other.lock_name.clear();
  }
  FileLockGuard& operator=(FileLockGuard&&) = delete;
  ~FileLockGuard();
};

// Patient: polls 10 ms after a failed try, then twice as long each time up
// to every 200 ms, and gives up after 10 s with "Timed out waiting
// for lock on {} (waited 10s)"; a lock that can only be judged by watching it
// (dated ahead of the clock) is waited for until it is judged, at most 15 s
// more. The patient writes of write_with_recovery wait for such a lock alike. Quick (caches and indexes): 3 tries 100 ms
// apart, then "Timed out waiting for lock on {} (waited 0.2s)". A missing
// folder fails at once: "Failed to acquire lock on {}: {}". Between the
// threads of one process the lock works as between processes (a second taker
// waits; a patient taker that comes while others of this process wait lets
// them have it first, up to its own time limit), except that the thread that holds it may take it again at once
// (a guard that releases nothing), so a store operation may run inside a
// caller's hold of the same lock. A guard is released on the thread that
// took it. The project form of write_with_recovery writes at once, too,
// when this thread holds the file's lock.
Result<FileLockGuard> acquire_file_lock(const std::filesystem::path& file);
Result<FileLockGuard> acquire_file_lock(const ProjectDir& dir, std::string_view rel,
                                        WriteMode mode = WriteMode::Patient);

// Told of each lock directory the calling thread makes (acquire_file_lock,
// and the project form of write_with_recovery), just after it is made, so
// that a change that journals what it holds can name the lock (the lock of a
// process that died is then removed at once, not after 15 s). None by
// default; answers the previous one.
using LockTakenHook = std::function<void(const std::filesystem::path& lock_path, const struct stat& made)>;
LockTakenHook set_lock_taken_hook(LockTakenHook hook);
// The calling thread's hook: a change that hands work to another thread sets
// it there too, so that the locks that work takes are named as well.
LockTakenHook current_lock_taken_hook();

// Removes the guard's lock; a failure is only printed as a warning.
void release_file_lock(FileLockGuard& guard);

// Whether another thread of this process waits for the guard's lock (a
// holder in another process is not seen).
bool lock_wanted_elsewhere(const FileLockGuard& guard);

// For a long holder that works in steps: when another thread of this process
// waits for the guard's lock, releases it, lets the waiters take it first,
// and takes it back patiently (the errors of acquire_file_lock; the guard
// then holds nothing). Otherwise keeps it. What the holder read under the
// lock may have changed when this returns.
Status yield_file_lock(FileLockGuard& guard);

// The file names (last path components) whose stale locks were removed, in
// the order of the input.
std::vector<std::string> clean_stale_locks(const std::vector<std::filesystem::path>& files,
                                           std::chrono::nanoseconds max_age);

// The per-user files config.json, preferences.json and desktop_status.json.
std::vector<std::string> clean_user_stale_locks();

// The open project's shared files: .velna_proposals.json, .velna_reads.json,
// .velna.nosync/graph_index.json and .velna.nosync/semantic/index.json.
std::vector<std::string> clean_project_stale_locks(AppState& state);

}  // namespace velna
