// The intent records of changes that touch several files.
#include "state/change_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/ids.hpp"

namespace velna {
namespace fs = std::filesystem;

constexpr auto json_desc(json::Type<EntryIdentity>) {
  return json::record<EntryIdentity>("EntryIdentity", json::field("inode", &EntryIdentity::inode),
                                     json::field("size", &EntryIdentity::size),
                                     json::field("mtime_ns", &EntryIdentity::mtime_ns));
}

constexpr auto json_desc(json::Type<OriginalKind>) {
  return json::enumeration<OriginalKind>("OriginalKind", {{OriginalKind::Absent, "absent"},
                                                          {OriginalKind::File, "file"},
                                                          {OriginalKind::Folder, "folder"},
                                                          {OriginalKind::Other, "other"}});
}

constexpr auto json_desc(json::Type<PathOriginal>) {
  return json::record<PathOriginal>(
      "PathOriginal", json::field("path", &PathOriginal::path), json::field("kind", &PathOriginal::kind),
      json::field("hash", &PathOriginal::hash).omit_none(), json::field("mode", &PathOriginal::mode),
      json::field("identity", &PathOriginal::identity));
}

constexpr auto json_desc(json::Type<JournalOperation>) {
  return json::enumeration<JournalOperation>("JournalOperation", {{JournalOperation::Write, "write"},
                                                                  {JournalOperation::Delete, "delete"},
                                                                  {JournalOperation::Move, "move"}});
}

constexpr auto json_desc(json::Type<JournaledOperation>) {
  return json::record<JournaledOperation>(
      "JournaledOperation", json::field("operation", &JournaledOperation::operation),
      json::field("path", &JournaledOperation::path),
      json::field("destination", &JournaledOperation::destination).omit_none(),
      json::field("new_hash", &JournaledOperation::new_hash).omit_none(),
      json::field("placed", &JournaledOperation::placed).omit_none());
}

constexpr auto json_desc(json::Type<JournaledVersion>) {
  return json::record<JournaledVersion>("JournaledVersion", json::field("path", &JournaledVersion::path),
                                        json::field("version_id", &JournaledVersion::version_id));
}

constexpr auto json_desc(json::Type<HeldLock>) {
  return json::record<HeldLock>("HeldLock", json::field("path", &HeldLock::path),
                                json::field("inode", &HeldLock::inode), json::field("mtime_ns", &HeldLock::mtime_ns));
}

constexpr auto json_desc(json::Type<ChangeKind>) {
  return json::enumeration<ChangeKind>("ChangeKind", {{ChangeKind::Accept, "accept"}, {ChangeKind::Rename, "rename"}});
}

template <class T>
constexpr auto empty_list() {
  return [] { return std::vector<T>{}; };
}

constexpr auto json_desc(json::Type<IntentRecord>) {
  return json::record<IntentRecord>(
      "IntentRecord", json::field("kind", &IntentRecord::kind), json::field("owner_pid", &IntentRecord::owner_pid),
      json::field("started_at", &IntentRecord::started_at), json::field("applying", &IntentRecord::applying),
      json::field("proposal_id", &IntentRecord::proposal_id).or_default([] { return std::string(); }),
      json::field("staging", &IntentRecord::staging).or_default([] { return std::string(); }),
      json::field("originals", &IntentRecord::originals).or_default(empty_list<PathOriginal>()),
      json::field("operations", &IntentRecord::operations).or_default(empty_list<JournaledOperation>()),
      json::field("created_folders", &IntentRecord::created_folders).or_default(empty_list<std::string>()),
      json::field("versions", &IntentRecord::versions).or_default(empty_list<JournaledVersion>()),
      json::field("events", &IntentRecord::events).or_default(empty_list<std::string>()),
      json::field("old_path", &IntentRecord::old_path).or_default([] { return std::string(); }),
      json::field("new_path", &IntentRecord::new_path).or_default([] { return std::string(); }),
      json::field("is_folder", &IntentRecord::is_folder).or_default([] { return false; }));
}

namespace {

constexpr std::string_view kRecordSuffix = ".json";

fs::path locks_file(const fs::path& record) { return fs::path(record.native() + ".locks"); }

std::string journal_error(int err) { return fmt::format("Failed to write change journal: {}", os_error_text(err)); }

int flush_folder(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::fsync(fd.fd) == 0 ? 0 : errno;
}

// The journal folder, made when missing (its own entry flushed then, so the
// records in it are found after a power cut).
Result<fs::path> ensure_journal_dir(const fs::path& root) {
  auto data = ensure_project_data_dir(root);
  if (!data) return data.failure();
  const fs::path dir = *data / kJournalDirName;
  if (::mkdir(dir.c_str(), 0777) == 0) {
    if (const int err = flush_folder(*data); err != 0) return fail(journal_error(err));
  } else if (errno != EEXIST) {
    return fail(journal_error(errno));
  }
  return dir;
}

// True when the record's owner may still be running: its lock is held, or,
// on a file system without advisory locks, its process still exists.
bool owner_running(int fd, const std::optional<IntentRecord>& record) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
  if (errno == EWOULDBLOCK || errno == EINTR) return true;
  if (!record) return false;
  const pid_t pid = static_cast<pid_t>(record->owner_pid);
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::vector<fs::path> record_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return files;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix) && !name.starts_with(".")) {
      files.push_back(dir / std::string(name));
    }
  }
  return files;
}

}  // namespace

std::string serialize_intent_record(const IntentRecord& record) { return json::to_pretty(record); }

Result<IntentRecord> deserialize_intent_record(std::string_view text) { return json::from_text<IntentRecord>(text); }

fs::path journal_dir(const fs::path& root) { return project_data_dir(root) / kJournalDirName; }

Result<JournalEntry> open_journal_entry(const fs::path& root) {
  auto dir = ensure_journal_dir(root);
  if (!dir) return dir.failure();
  JournalEntry entry;
  for (int taken = 0; !entry.fd.valid(); ++taken) {
    entry.path = *dir / fmt::format("{}{}", short_uuid_id(12), kRecordSuffix);
    entry.fd = UniqueFd(::open(entry.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!entry.fd.valid() && (errno != EEXIST || taken > 100)) return fail(journal_error(errno));
  }
  // Without advisory locks (some network file systems) the owner's process id
  // in the record stands in for the lock.
  if (::flock(entry.fd.fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
    const int err = errno;
    ::unlink(entry.path.c_str());
    return fail(journal_error(err));
  }
  return entry;
}

Status write_journal_entry(JournalEntry& entry, const IntentRecord& record, bool flush) {
  const std::string text = serialize_intent_record(record);
  // Emptied first: a record cut short by a crash reads as unreadable, never
  // as a mix of two.
  if (::ftruncate(entry.fd.fd, 0) != 0) return fail(journal_error(errno));
  if (::lseek(entry.fd.fd, 0, SEEK_SET) != 0) return fail(journal_error(errno));
  if (const int err = write_all(entry.fd.fd, text); err != 0) return fail(journal_error(err));
  if (flush) {
    if (::fdatasync(entry.fd.fd) != 0) return fail(journal_error(errno));
    if (const int err = flush_folder(entry.path.parent_path()); err != 0) return fail(journal_error(err));
  }
  return {};
}

void close_journal_entry(JournalEntry& entry) {
  if (!entry.path.empty()) {
    ::unlink(locks_file(entry.path).c_str());
    ::unlink(entry.path.c_str());
  }
  entry.path.clear();
  entry.fd.reset();
}

namespace {

// The locks noted beside a record, one per line (a line cut short by a crash
// is passed over).
std::vector<HeldLock> noted_locks(const fs::path& record) {
  std::vector<HeldLock> locks;
  auto text = read_whole_file(locks_file(record));
  if (!text) return locks;
  std::string_view rest = text->bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;
    if (auto held = json::from_text<HeldLock>(rest.substr(0, end))) locks.push_back(std::move(*held));
    rest.remove_prefix(end + 1);
  }
  return locks;
}

std::optional<HeldLock> lock_as_made(const fs::path& root, const fs::path& lock) {
  std::error_code ec;
  const fs::path rel = lock.lexically_relative(root);
  if (rel.empty() || rel.native().starts_with("..")) return std::nullopt;
  struct stat st{};
  if (::lstat(lock.c_str(), &st) != 0) return std::nullopt;
  return HeldLock{rel.generic_string(), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

JournalLockWatch::JournalLockWatch(const fs::path& root, const JournalEntry& entry)
    : notes_(::open(locks_file(entry.path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666)) {
  previous_ = set_lock_taken_hook([root, fd = notes_.fd](const fs::path& lock) {
    if (fd < 0) return;
    if (const auto held = lock_as_made(root, lock)) (void)write_all(fd, json::to_compact(*held) + "\n");
  });
}

JournalLockWatch::~JournalLockWatch() { set_lock_taken_hook(std::move(previous_)); }

void release_held_locks(const fs::path& root, const std::vector<HeldLock>& locks) {
  for (const auto& held : locks) {
    const auto now = lock_as_made(root, root / held.path);
    if (now && now->inode == held.inode && now->mtime_ns == held.mtime_ns) (void)remove_lock_entry(root / held.path);
  }
}

bool shared_files_locked(const fs::path& root) {
  for (const char* name : {".velna_proposals.json", ".velna_reads.json"}) {
    const fs::path file = root / name;
    if (lock_exists(file)) clear_stale_lock(file, kStaleLockAge);
    if (lock_exists(file)) return true;
  }
  return false;
}

std::vector<AbandonedChange> claim_abandoned_changes(const fs::path& root) {
  std::vector<AbandonedChange> claimed;
  for (const auto& file : record_files(journal_dir(root))) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    auto text = read_all_from(fd.fd);
    std::optional<IntentRecord> record;
    if (text) {
      if (auto parsed = deserialize_intent_record(*text)) record = std::move(*parsed);
    }
    if (owner_running(fd.fd, record)) continue;
    // Locked: read again, since the owner may have finished in between (then
    // the record is gone from its folder).
    struct stat st{};
    if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0) continue;
    if (::lseek(fd.fd, 0, SEEK_SET) == 0) {
      text = read_all_from(fd.fd);
      record.reset();
      if (text) {
        if (auto parsed = deserialize_intent_record(*text)) record = std::move(*parsed);
      }
    }
    claimed.push_back(AbandonedChange{JournalEntry{file, std::move(fd)}, std::move(record), noted_locks(file)});
  }
  return claimed;
}

std::vector<IntentRecord> journaled_changes(const fs::path& root) {
  std::vector<IntentRecord> records;
  for (const auto& file : record_files(journal_dir(root))) {
    auto text = read_whole_file(file);
    if (!text) continue;
    if (auto record = deserialize_intent_record(text->bytes)) records.push_back(std::move(*record));
  }
  return records;
}

std::unordered_set<std::string> journaled_hashes(const fs::path& root) {
  std::unordered_set<std::string> hashes;
  for (const auto& record : journaled_changes(root)) {
    for (const auto& original : record.originals) {
      if (original.hash) hashes.insert(*original.hash);
    }
  }
  return hashes;
}

}  // namespace velna
