#pragma once
// Stored files are replaced whole. Files that the assistant's connector also
// writes follow one protocol on both sides: a writer busy with file F holds a
// lock directory "F.lock"; a lock untouched for more than 15 s is abandoned
// and anyone may remove it.
//
// write_atomic: temp file (created exclusively, flushed to disk), then a
//   rename over F, so a reader sees the old file or the new one, never a mix.
// write_with_recovery: waits while another writer's lock is present, then
//   writes; patient for the user's data (reports a busy error), quick for
//   caches and indexes (only warns).
// acquire_file_lock: takes F's lock for a read-modify-write; the returned
//   guard releases it when it goes away.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/flush_group.hpp"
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

// Removes a lock folder (which must be empty) or a lock file; nothing there
// counts as success.
Status remove_lock_entry(const std::filesystem::path& lock_path);

// Removes F's lock when it was last written more than max_age ago; true only
// when it removed one. A lock dated in the future is never stale.
bool clear_stale_lock(const std::filesystem::path& file, std::chrono::nanoseconds max_age);

// With `later`, the temp file is not flushed before the rename: the file is
// added to the group, whose owner flushes it before anything depends on it.
Status write_atomic(const std::filesystem::path& file, std::string_view contents, FlushGroup* later = nullptr);

// `written`, when given, tells whether the bytes reached the file (quick mode
// answers success either way).
Status write_with_recovery(const std::filesystem::path& file, std::string_view contents, WriteMode mode,
                           bool* written = nullptr);

// A document replaced whole through a hidden temp file in its own folder
// ("." + name + ".tmp." + pid + "." + write number, shortened to fit a file
// name), so that the document is the old one or the new one whatever happens
// meanwhile, a kill included. The temp file is removed when the holder goes
// away without replace_with; a kill leaves it, hidden.
struct TempBeside {
  int dir_fd = -1;  // borrowed: the caller keeps the folder open
  std::string name;
  std::string temp_name;
  UniqueFd fd;

  TempBeside() = default;
  TempBeside(TempBeside&& other) noexcept;
  TempBeside& operator=(TempBeside&&) = delete;
  ~TempBeside();
};

// Creates the temp file exclusively and without following a link, with the
// permission bits of `keep_mode` (those of the document it will replace), or
// the usual ones for a new document. The error is the operating system's text.
Result<TempBeside> create_temp_beside(int dir_fd, std::string name, std::optional<mode_t> keep_mode);

// Writes the contents, flushes them to disk and renames the temp file over
// the name (what is there, a link included, is replaced, never followed).
// The error is the operating system's text; on failure the name is unchanged.
Status replace_with(TempBeside& temp, std::string_view contents);

// Holds a lock taken by acquire_file_lock; releases it when it goes away.
struct FileLockGuard {
  std::filesystem::path lock_path;

  explicit FileLockGuard(std::filesystem::path path) : lock_path(std::move(path)) {}
  FileLockGuard(const FileLockGuard&) = delete;
  FileLockGuard& operator=(const FileLockGuard&) = delete;
  FileLockGuard(FileLockGuard&& other) noexcept : lock_path(std::move(other.lock_path)) { other.lock_path.clear(); }
  FileLockGuard& operator=(FileLockGuard&&) = delete;
  ~FileLockGuard();
};

// Polls every 200 ms; gives up after 10 s with "Timed out waiting for lock on
// {} (waited 10s)".
Result<FileLockGuard> acquire_file_lock(const std::filesystem::path& file);

// Told of each lock directory the calling thread takes with
// acquire_file_lock, just after it is made, so that a change that journals
// what it holds can name the lock (the lock of a process that died is then
// removed at once, not after 15 s). None by default; answers the previous one.
using LockTakenHook = std::function<void(const std::filesystem::path& lock_path)>;
LockTakenHook set_lock_taken_hook(LockTakenHook hook);

// Removes the guard's lock; a failure is only printed as a warning.
void release_file_lock(FileLockGuard& guard);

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
