// The intent records of changes that touch several files.
#include "state/change_journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/documents.hpp"
#include "state/link_rewrite_checks.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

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

constexpr auto json_desc(json::Type<MovedHistory>) {
  return json::record<MovedHistory>("MovedHistory", json::field("from", &MovedHistory::from),
                                    json::field("to", &MovedHistory::to));
}

constexpr auto json_desc(json::Type<HeldLock>) {
  return json::record<HeldLock>("HeldLock", json::field("path", &HeldLock::path),
                                json::field("inode", &HeldLock::inode), json::field("mtime_ns", &HeldLock::mtime_ns));
}

constexpr auto json_desc(json::Type<ChangeKind>) {
  return json::enumeration<ChangeKind>(
      "ChangeKind",
      {{ChangeKind::Accept, "accept"}, {ChangeKind::Rename, "rename"}, {ChangeKind::LinkRewrite, "link_rewrite"}});
}

template <class T>
constexpr auto empty_list() {
  return [] { return std::vector<T>{}; };
}

constexpr auto json_desc(json::Type<IntentRecord>) {
  return json::record<IntentRecord>(
      "IntentRecord", json::field("kind", &IntentRecord::kind), json::field("owner_pid", &IntentRecord::owner_pid),
      json::field("started_at", &IntentRecord::started_at), json::field("applying", &IntentRecord::applying),
      json::field("committed", &IntentRecord::committed).or_default([] { return false; }),
      json::field("proposal_id", &IntentRecord::proposal_id).or_default([] { return std::string(); }),
      json::field("staging", &IntentRecord::staging).or_default([] { return std::string(); }),
      json::field("changes", &IntentRecord::changes).omit_none(),
      json::field("originals", &IntentRecord::originals).or_default(empty_list<PathOriginal>()),
      json::field("operations", &IntentRecord::operations).or_default(empty_list<JournaledOperation>()),
      json::field("created_folders", &IntentRecord::created_folders).or_default(empty_list<std::string>()),
      json::field("versions", &IntentRecord::versions).or_default(empty_list<JournaledVersion>()),
      json::field("events", &IntentRecord::events).or_default(empty_list<std::string>()),
      json::field("old_path", &IntentRecord::old_path).or_default([] { return std::string(); }),
      json::field("new_path", &IntentRecord::new_path).or_default([] { return std::string(); }),
      json::field("is_folder", &IntentRecord::is_folder).or_default([] { return false; }),
      json::field("history_moves", &IntentRecord::history_moves).omit_none(),
      json::field("link_rewrites", &IntentRecord::link_rewrites).omit_none());
}

namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kLocksSuffix = ".locks";
constexpr std::string_view kSetAsideSuffix = ".set-aside";
// The journal is Velna's own: no link is taken anywhere on its path.
constexpr Links kOwnFiles = Links::None;

std::string journal_error(int err) { return fmt::format("Failed to write change journal: {}", os_error_text(err)); }

bool is_record_name(std::string_view name) {
  return name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix) && !name.starts_with(".");
}

// A record as read back: none while it is still empty (made, not yet
// written); the reason when it is too large or does not read as a record.
Result<std::optional<IntentRecord>> read_record(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (st.st_size == 0) return std::optional<IntentRecord>();
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
    return fail(fmt::format("{} bytes, more than a change writes", st.st_size));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  auto text = read_all_from(fd);
  if (!text) return text.failure();
  auto record = deserialize_intent_record(*text);
  if (!record) return fail(fmt::format("it does not read as a record: {}", record.error()));
  return std::optional<IntentRecord>(std::move(*record));
}

// True when the record's owner may still be running: its lock is held, or,
// on a file system without advisory locks, its process still exists.
bool owner_running(int fd, std::int64_t owner_pid) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
  if (errno == EWOULDBLOCK || errno == EINTR) return true;
  const pid_t pid = static_cast<pid_t>(owner_pid);
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

// A text from a record as a warning shows it: quoted, escaped, cut short.
std::string shown_text(std::string_view text) {
  constexpr size_t kShown = 120;
  return fmt::format("{:?}{}", text.substr(0, kShown), text.size() > kShown ? "..." : "");
}

// An id Velna makes for a version or an event: a short run of letters,
// digits, "-" and "_".
bool is_record_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

// A lock this system takes: "<file>.lock" of one of its own files, at the
// root or inside the data folder.
bool is_own_lock_path(std::string_view path) {
  if (!path.ends_with(".lock") || path.size() > 4096 || path.find('\0') != std::string_view::npos) return false;
  size_t parts = 0;
  for (size_t start = 0; start <= path.size(); ++parts) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return parts == 1 ? path.starts_with(".velna") : path.starts_with(".velna.nosync/");
}

// Why a record read back cannot be trusted, or none: every list bounded,
// every path a plain project path, every id of the form Velna makes, and an
// accept's staging folder one folder of the staging root. What only the
// change's own kind can tell (what an accept or a rename makes) is checked
// where that kind is finished.
std::optional<std::string> record_refusal(const IntentRecord& r) {
  for (const size_t n : {r.originals.size(), r.operations.size(), r.created_folders.size(), r.versions.size(),
                         r.events.size(), r.history_moves ? r.history_moves->size() : size_t{0},
                         r.link_rewrites ? r.link_rewrites->size() : size_t{0},
                         r.changes ? r.changes->size() : size_t{0}}) {
    if (n > kMaxRecordEntries) return fmt::format("a list of {} entries, more than a change makes", n);
  }
  std::vector<std::string_view> paths;
  for (const auto& o : r.originals) paths.push_back(o.path);
  for (const auto& op : r.operations) {
    paths.push_back(op.path);
    if (op.destination) paths.push_back(*op.destination);
  }
  for (const auto& folder : r.created_folders) paths.push_back(folder);
  for (const auto& v : r.versions) paths.push_back(v.path);
  if (r.kind == ChangeKind::Rename) {
    paths.push_back(r.old_path);
    paths.push_back(r.new_path);
    if (r.history_moves) {
      for (const auto& m : *r.history_moves) {
        paths.push_back(m.from);
        paths.push_back(m.to);
      }
    }
  }
  if (r.link_rewrites) {
    for (const auto& rewrite : *r.link_rewrites) paths.push_back(rewrite.file_path);
  }
  for (const std::string_view p : paths) {
    if (!is_plain_project_path(p)) return fmt::format("the path {} is not a project path", shown_text(p));
  }
  for (const auto& v : r.versions) {
    if (!is_record_id(v.version_id)) return fmt::format("the version id {} is not one Velna makes", shown_text(v.version_id));
  }
  for (const auto& e : r.events) {
    if (!is_record_id(e)) return fmt::format("the event id {} is not one Velna makes", shown_text(e));
  }
  if (r.link_rewrites) {
    for (const auto& rewrite : *r.link_rewrites) {
      if (auto why = link_rewrite_refusal(rewrite)) return why;
    }
  }
  if (r.changes) {
    // Positions in a proposal's changes, which an accept takes at most
    // kMaxRecordEntries of, each once.
    if (r.kind != ChangeKind::Accept) return "a change list in a record that is no accept";
    std::vector<std::uint64_t> seen = *r.changes;
    std::sort(seen.begin(), seen.end());
    if (!seen.empty() && seen.back() >= kMaxRecordEntries) {
      return fmt::format("the change position {}, more than an accept takes", seen.back());
    }
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) return "a change position named twice";
  }
  if (r.kind == ChangeKind::Accept && !r.staging.empty() && !is_single_folder_name(r.staging)) {
    return fmt::format("the staging folder {} is no folder of the staging root", shown_text(r.staging));
  }
  return std::nullopt;
}

// The locks noted beside a record, one per line (a line cut short by a crash
// is passed over).
std::vector<HeldLock> noted_locks(int folder, const std::string& record_name) {
  std::vector<HeldLock> locks;
  UniqueFd fd(::openat(folder, (record_name + std::string(kLocksSuffix)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
    return locks;
  }
  auto text = read_all_from(fd.fd);
  if (!text) return locks;
  std::string_view rest = *text;
  for (size_t end = rest.find('\n'); end != std::string_view::npos && locks.size() < kMaxRecordEntries;
       end = rest.find('\n')) {
    if (auto held = json::from_text<HeldLock>(rest.substr(0, end))) locks.push_back(std::move(*held));
    rest.remove_prefix(end + 1);
  }
  return locks;
}

// The journal folder, made when missing, opened for reading (so that it can
// be flushed once a record in it is made).
Result<Opened> journal_folder(const ProjectDir& dir) {
  if (auto data = ensure_project_data_dir(dir.root); !data) return data.failure();
  auto made = make_folders(dir, kJournalDirPath, kOwnFiles);
  if (!made) return made;
  UniqueFd readable(::openat(made->fd.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return fail(os_error_text(errno), errno);
  made->fd = std::move(readable);
  return made;
}

// Locks a record this process writes. Without advisory locks (some network
// file systems) the owner's process id in the record stands in for the lock.
bool take_record_lock(int fd) {
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
}

// The names of the records in the journal folder; with `set_aside`, those of
// the records set aside instead.
std::vector<std::string> record_names(int folder, bool set_aside = false) {
  std::vector<std::string> names;
  auto entries = list_open_folder(folder);
  if (!entries) return names;
  for (auto& e : *entries) {
    const bool aside = e.name.ends_with(kSetAsideSuffix);
    const std::string_view name = std::string_view(e.name).substr(0, e.name.size() - (aside ? kSetAsideSuffix.size() : 0));
    if (aside == set_aside && is_record_name(name)) names.push_back(std::move(e.name));
  }
  return names;
}

}  // namespace

bool is_plain_project_path(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  bool names_something = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    names_something = names_something || (!part.empty() && part != ".");
    start = end + 1;
  }
  return names_something && !names_app_file(path);
}

bool is_single_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string serialize_intent_record(const IntentRecord& record) { return json::to_pretty(record); }

Result<IntentRecord> deserialize_intent_record(std::string_view text) { return json::from_text<IntentRecord>(text); }

Result<JournalEntry> open_journal_entry(const ProjectDir& dir) {
  auto folder = journal_folder(dir);
  if (!folder) return fail(fmt::format("Failed to write change journal: {}", folder.error()), folder.error_code());
  JournalEntry entry;
  entry.folder = std::move(folder->fd);
  for (int taken = 0; !entry.fd.valid(); ++taken) {
    entry.name = fmt::format("{}{}", short_uuid_id(12), kRecordSuffix);
    entry.fd = UniqueFd(
        ::openat(entry.folder.fd, entry.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!entry.fd.valid() && (errno != EEXIST || taken > 100)) return fail(journal_error(errno), errno);
  }
  if (!take_record_lock(entry.fd.fd)) {
    const int err = errno;
    close_journal_entry(entry);
    return fail(journal_error(err), err);
  }
  return entry;
}

Status write_journal_entry(JournalEntry& entry, const IntentRecord& record, bool flush) {
  const std::string text = serialize_intent_record(record);
  // The new text takes the record's name in one rename: a kill at any moment
  // leaves the old record or the new one, never one cut short (which reads as
  // a change that had not begun, so its staging folder would be left behind).
  // The new file is locked before it takes the name, so that the record is
  // never seen unlocked while its owner runs.
  static std::atomic<unsigned> written{0};
  const std::string temp = fmt::format("{}.tmp.{}.{}", entry.name, ::getpid(), written++);
  UniqueFd fd(::openat(entry.folder.fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(journal_error(errno), errno);
  auto failed = [&](int err) {
    ::unlinkat(entry.folder.fd, temp.c_str(), 0);
    return fail(journal_error(err), err);
  };
  if (!take_record_lock(fd.fd)) return failed(errno);
  if (const int err = write_all(fd.fd, text); err != 0) return failed(err);
  if (flush && ::fdatasync(fd.fd) != 0) return failed(errno);
  if (::renameat(entry.folder.fd, temp.c_str(), entry.folder.fd, entry.name.c_str()) != 0) return failed(errno);
  // The replaced record's lock goes with its descriptor; a claimer that still
  // holds that file sees it unlinked and passes over it.
  entry.fd = std::move(fd);
  if (flush && ::fsync(entry.folder.fd) != 0) return fail(journal_error(errno), errno);
  return {};
}

void close_journal_entry(JournalEntry& entry) {
  if (entry.folder.valid() && !entry.name.empty()) {
    // A rewrite that a crash cut short left its new file beside the record.
    const std::string temps = entry.name + ".tmp.";
    if (auto entries = list_open_folder(entry.folder.fd)) {
      for (const auto& e : *entries) {
        if (e.name.starts_with(temps)) ::unlinkat(entry.folder.fd, e.name.c_str(), 0);
      }
    }
    ::unlinkat(entry.folder.fd, (entry.name + std::string(kLocksSuffix)).c_str(), 0);
    ::unlinkat(entry.folder.fd, entry.name.c_str(), 0);
  }
  entry.name.clear();
  entry.fd.reset();
  entry.folder.reset();
}

JournalLockWatch::JournalLockWatch(const ProjectDir& dir, const JournalEntry& entry)
    : notes_(entry.folder.valid() ? ::openat(entry.folder.fd, (entry.name + std::string(kLocksSuffix)).c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666)
                                  : -1) {
  previous_ = set_lock_taken_hook([root = dir.root, fd = notes_.fd](const fs::path& lock, const struct stat& made) {
    const fs::path rel = lock.lexically_relative(root);
    if (fd < 0 || rel.empty() || *rel.begin() == "..") return;
    const HeldLock held{rel.generic_string(), static_cast<std::uint64_t>(made.st_ino),
                        static_cast<std::int64_t>(made.st_mtim.tv_sec) * 1'000'000'000 + made.st_mtim.tv_nsec};
    (void)write_all(fd, json::to_compact(held) + "\n");
  });
}

JournalLockWatch::~JournalLockWatch() { set_lock_taken_hook(std::move(previous_)); }

void release_held_locks(const ProjectDir& dir, const std::vector<HeldLock>& locks) {
  for (const auto& held : locks) {
    if (!is_own_lock_path(held.path)) continue;
    auto st = stat_entry(dir, held.path, kOwnFiles, false);
    if (!st || !S_ISDIR(st->st_mode) || static_cast<std::uint64_t>(st->st_ino) != held.inode ||
        static_cast<std::int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec != held.mtime_ns) {
      continue;
    }
    (void)remove_folder(dir, held.path, kOwnFiles);
  }
}

bool shared_files_locked(const ProjectDir& dir) {
  for (const std::string_view rel : {std::string_view(".velna_proposals.json"), std::string_view(".velna_reads.json")}) {
    if (lock_still_held(dir, rel)) return true;
  }
  return false;
}

std::vector<AbandonedChange> claim_abandoned_changes(const ProjectDir& dir) {
  std::vector<AbandonedChange> claimed;
  auto folder = open_folder(dir, kJournalDirPath, kOwnFiles);
  if (!folder) return claimed;
  for (const auto& name : record_names(folder->fd.fd)) {
    UniqueFd fd(::openat(folder->fd.fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    const auto first = read_record(fd.fd);
    if (owner_running(fd.fd, first && *first ? (*first)->owner_pid : 0)) continue;
    // Locked: read again, since the owner may have finished in between (then
    // the record is gone from its folder), or another claimer set it aside.
    struct stat st{}, named{};
    if (::fstat(fd.fd, &st) != 0 || st.st_nlink == 0 || !S_ISREG(st.st_mode) ||
        ::fstatat(folder->fd.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != st.st_ino) {
      continue;
    }
    JournalEntry entry{UniqueFd(::fcntl(folder->fd.fd, F_DUPFD_CLOEXEC, 0)), name, std::move(fd)};
    auto record = read_record(entry.fd.fd);
    std::optional<std::string> refusal;
    if (!record) {
      refusal = record.error();
    } else if (*record) {
      refusal = record_refusal(**record);
    }
    if (refusal) {
      print_line(set_aside_journal_entry(entry, *refusal));
      continue;
    }
    auto locks = noted_locks(entry.folder.fd, name);
    claimed.push_back(AbandonedChange{std::move(entry), std::move(*record), std::move(locks)});
  }
  return claimed;
}

namespace {

std::vector<IntentRecord> read_records(const ProjectDir& dir, bool set_aside) {
  std::vector<IntentRecord> records;
  auto folder = open_folder(dir, kJournalDirPath, kOwnFiles);
  if (!folder) return records;
  for (const auto& name : record_names(folder->fd.fd, set_aside)) {
    UniqueFd fd(::openat(folder->fd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    if (auto record = read_record(fd.fd); record && *record) records.push_back(std::move(**record));
  }
  return records;
}

}  // namespace

std::string set_aside_journal_entry(JournalEntry& entry, std::string_view reason) {
  const std::string aside = entry.name + std::string(kSetAsideSuffix);
  const std::string locks = entry.name + std::string(kLocksSuffix);
  std::string said;
  if (const int err = rename_no_replace(entry.folder.fd, entry.name.c_str(), entry.folder.fd, aside.c_str()); err != 0) {
    // Left where it is, still claimed by no one: looked at again next time.
    said = fmt::format("Warning: a change record that cannot be trusted ({}) could not be set aside: {}", reason,
                       os_error_text(err));
  } else {
    (void)rename_no_replace(entry.folder.fd, locks.c_str(), entry.folder.fd,
                            (locks + std::string(kSetAsideSuffix)).c_str());
    said = fmt::format("Warning: a change record that cannot be trusted ({}) was set aside as {}/{}; nothing was "
                       "undone from it",
                       reason, kJournalDirPath, aside);
  }
  entry.name.clear();
  entry.fd.reset();
  entry.folder.reset();
  return said;
}

std::vector<IntentRecord> journaled_changes(const ProjectDir& dir) { return read_records(dir, false); }

std::vector<IntentRecord> changes_held_elsewhere(const ProjectDir& dir) {
  std::vector<IntentRecord> held;
  auto folder = open_folder(dir, kJournalDirPath, kOwnFiles);
  if (!folder) return held;
  for (const auto& name : record_names(folder->fd.fd)) {
    UniqueFd fd(::openat(folder->fd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;
    // A shared lock for a moment: refused while an owner or a claimer holds
    // the record; let go at once when it is free.
    if (::flock(fd.fd, LOCK_SH | LOCK_NB) == 0 || (errno != EWOULDBLOCK && errno != EINTR)) continue;
    if (auto record = read_record(fd.fd); record && *record) held.push_back(std::move(**record));
  }
  return held;
}

std::unordered_set<std::string> journaled_hashes(const fs::path& root) {
  std::unordered_set<std::string> hashes;
  auto dir = open_project_dir(root);
  if (!dir) return hashes;
  // A record set aside undid nothing: the old bytes it names may be all that
  // is left of what it replaced.
  for (const bool set_aside : {false, true}) {
    for (const auto& record : read_records(*dir, set_aside)) {
      for (const auto& original : record.originals) {
        if (original.hash) hashes.insert(*original.hash);
      }
    }
  }
  return hashes;
}

}  // namespace velna
