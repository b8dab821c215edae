#pragma once
// The journal of changes that touch several files: before an accepted
// proposal, a rename or a rename's link updates change anything, a small intent record in
// <root>/.velna.nosync/journal names what it will change and what was there.
// While the change runs, its process holds an advisory lock (flock) on the
// record, which the system drops when the process dies; a record whose lock
// can be taken therefore belongs to a change that was cut short, and the next
// opening of the project finishes or undoes it. A change that completes, or
// is undone, removes its record.
//
// Paths in a record are project-relative ("/" between folders), so that a
// project folder renamed after a crash is still recovered. No AppState lock
// is taken; records are written and read on the calling thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "records/graph_records.hpp"
#include "records/json/codec.hpp"
#include "state/atomic_store.hpp"
#include "support/result.hpp"

namespace velna {

// What tells one file-system entry from another that later takes its path:
// the inode, and for a file its size and modification time.
struct EntryIdentity {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const EntryIdentity&) const = default;
};

enum class OriginalKind { Absent, File, Folder, Other };

// A path as it was before the change: nothing, a file whose bytes are kept in
// the content store under `hash`, a folder, or something else (a link, a file
// that could not be read) that the change may move but never replaces.
struct PathOriginal {
  std::string path;
  OriginalKind kind = OriginalKind::Absent;
  std::optional<std::string> hash;  // File: SHA-256 of its bytes
  std::uint32_t mode = 0;           // File: its permission bits
  EntryIdentity identity;           // every kind but Absent
};

enum class JournalOperation { Write, Delete, Move };

struct JournaledOperation {
  JournalOperation operation = JournalOperation::Write;
  std::string path;                        // the target, or a move's source
  std::optional<std::string> destination;  // a move's destination
  std::optional<std::string> new_hash;     // Write: SHA-256 of the bytes it puts there
  std::optional<EntryIdentity> placed;     // Write: the staged file that becomes the target
};

// A version or an activity event recorded before the change was committed;
// undoing the change takes it out again.
struct JournaledVersion {
  std::string path;
  std::string version_id;
};

// A file whose version history a rename carries along.
struct MovedHistory {
  std::string from;
  std::string to;
};

// A lock directory of the shared-file protocol that the change took, as it
// made it, so that recovery removes it only while it is still that one.
struct HeldLock {
  std::string path;  // relative to the project root
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
};

enum class ChangeKind { Accept, Rename, LinkRewrite };

struct IntentRecord {
  ChangeKind kind = ChangeKind::Accept;
  std::int64_t owner_pid = 0;
  DateTime started_at;
  // False while the change is being prepared: nothing in the project has
  // changed yet. True once the record is complete and on disk, just before
  // the first project file changes.
  bool applying = false;
  // An accept: true once its accepted status is saved (the commit). Written
  // before the proposals lock is let go and flushed before any pruning, so
  // that the recovery never has to find the proposal in the file to know.
  bool committed = false;
  // An accept: the proposal (its key in the proposals file), the name of its
  // staging folder, and what it touches.
  std::string proposal_id;
  std::string staging;
  // The positions in the proposal's changes that the accept covers, when it
  // covers only some of them; none (a record written before accepts could
  // choose) means every change of the proposal.
  std::optional<std::vector<std::uint64_t>> changes;
  std::vector<PathOriginal> originals;
  std::vector<JournaledOperation> operations;
  std::vector<std::string> created_folders;  // outermost first
  std::vector<JournaledVersion> versions;
  std::vector<std::string> events;
  // A rename.
  std::string old_path;
  std::string new_path;
  bool is_folder = false;
  // The files whose history the rename moves, listed before the item moved
  // (none in a record written before the list was kept: listed again then).
  std::optional<std::vector<MovedHistory>> history_moves;
  // A rename's link updates: every rewrite asked for, so that notes a kill
  // left unwritten (or written without their version) are finished.
  std::optional<std::vector<LinkReplacement>> link_rewrites;
};

// What a record read back may hold: it is outside input, so its size and the
// length of each of its lists are bounded (an accept of more changes is
// refused before it begins).
inline constexpr std::uint64_t kMaxRecordBytes = 64u << 20;
inline constexpr size_t kMaxRecordEntries = 100'000;

// A project-relative path as a change names it: not empty, not absolute, no
// NUL, no ".." component, something besides "." and empty components, and
// none of Velna's own files.
bool is_plain_project_path(std::string_view path);

// A name that makes one folder directly inside another (a proposal's staging
// folder): not empty, "." or "..", and no "/", "\", ":" or NUL.
bool is_single_folder_name(std::string_view name);

inline constexpr std::string_view kJournalDirPath = ".velna.nosync/journal";

// A record this process wrote and holds the lock of, in its open folder. The
// lock directories the change takes are appended to a second file beside it,
// so that the record itself is never rewritten once the change has begun.
struct JournalEntry {
  UniqueFd folder;
  std::string name;
  UniqueFd fd;
};

// Creates a new record file and takes its lock; the caller writes the
// record (an empty record file reads as a change that changed nothing yet).
// "Failed to write change journal: {}".
Result<JournalEntry> open_journal_entry(const ProjectDir& dir);

// Replaces the record whole: a locked new file takes the record's name in one
// rename, so that a crash leaves the old record or the new one, never one cut
// short. With `flush`, the record and its folder are on disk when this
// returns. "Failed to write change journal: {}".
Status write_journal_entry(JournalEntry& entry, const IntentRecord& record, bool flush);

// Removes the record, the new files of its rewrites that a crash cut short,
// and releases its lock (the change is complete, or was undone). Errors are ignored: a record left behind is only looked at again.
void close_journal_entry(JournalEntry& entry);

// While it lives, every lock directory the calling thread takes (inside the
// project) is noted beside the record (not flushed: only a crash of the
// process needs it, after which the lock would otherwise stay for 15 s).
class JournalLockWatch {
 public:
  JournalLockWatch(const ProjectDir& dir, const JournalEntry& entry);
  ~JournalLockWatch();
  JournalLockWatch(const JournalLockWatch&) = delete;
  JournalLockWatch& operator=(const JournalLockWatch&) = delete;

 private:
  LockTakenHook previous_;
  UniqueFd notes_;  // opened beforehand, so that a lock is noted the moment it is made
};

// Removes the lock directories noted for a change that are still the ones
// it made (the change's process is gone). Only the locks of Velna's own
// files are looked at ("<file>.lock" of a ".velna" file at the root or
// inside the data folder); any other noted path is passed over.
void release_held_locks(const ProjectDir& dir, const std::vector<HeldLock>& locks);

// Whether one of the project's shared files is locked now (a stale lock is
// cleared first): a change that was cut short waits for such a lock before
// it finishes, rather than dropping the update the lock holds back.
bool shared_files_locked(const ProjectDir& dir);

// A record of a change that was cut short, now held by the caller; none when
// the record is still empty (then nothing of the project was changed yet:
// the record is complete before the first change).
struct AbandonedChange {
  JournalEntry entry;
  std::optional<IntentRecord> record;
  std::vector<HeldLock> locks;
};

// Every record whose owner is gone, each now locked by the caller; records of
// changes still running (in this or another process) are left alone. A
// record that does not read back, is too large, or names what a change never
// writes (a path outside the project or among Velna's own files, a staging
// folder that is no single folder) is set aside with a warning on standard
// error and not answered.
std::vector<AbandonedChange> claim_abandoned_changes(const ProjectDir& dir);

// Moves a claimed record, and the locks noted beside it, out of the
// journal's way as "<name>.set-aside": kept for a person to look at, never
// acted on again. Nothing is undone from a record that cannot be trusted.
// Answers the warning that says so, naming the reason.
std::string set_aside_journal_entry(JournalEntry& entry, std::string_view reason);

// Every record present that can be read, running or not.
std::vector<IntentRecord> journaled_changes(const ProjectDir& dir);

// The records present whose lock another holder has now: a change running in
// another process (or another open of this one), or a record another
// process claimed and is finishing. Records still empty are left out.
std::vector<IntentRecord> changes_held_elsewhere(const ProjectDir& dir);

// The content hashes the records present name (those set aside included),
// so that no sweep of the content store takes a blob a change may still need
// to put a file back.
std::unordered_set<std::string> journaled_hashes(const std::filesystem::path& root);

std::string serialize_intent_record(const IntentRecord& record);
Result<IntentRecord> deserialize_intent_record(std::string_view text);

}  // namespace velna
