// The lock-aware atomic store: whole-file replacement seen by concurrent
// readers and writers, and the lock protocol shared with the connector.
#include "state/atomic_store.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "child_process.hpp"
#include "platform/process_identity.hpp"
#include "records/json/codec.hpp"
#include "state/app_state.hpp"
#include "state/lock_owner.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::read_file;
using testing::set_age_seconds;
using testing::TempDir;

// Sample record for the reader tests. The item count sets how long the JSON gets, and the label
// inside it tells which writer produced it.
struct Store {
  std::string label;
  std::vector<std::string> items;
};
// Gives the JSON codec the field names and members of Store; store_text serialises through it, and
// WatchingReader parses with it to check that what it read is a whole document.
constexpr auto json_desc(json::Type<Store>) {
  return json::record<Store>("Store", json::field("label", &Store::label), json::field("items", &Store::items));
}

// Repeats the label in each item, so a file mixed from two writers would match neither text.
// store_text("alpha", 4000) holds 4000 strings "alpha item", more than 40,000 bytes, while other
// counts give other lengths, so a cut-off file or a leftover tail would show as well.
std::string store_text(const std::string& label, size_t count) {
  Store s{label, std::vector<std::string>(count, label + " item")};
  return json::to_pretty(s);
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Tests compare the whole listing with an exact vector, which makes a leftover temp file fail as
// an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The names created in a folder, in order, as inotify saw them.
class CreationWatch {
 public:
  // Non-blocking mode is what ends the loop in take(): once the queue is empty, read returns -1
  // instead of waiting for the next event.
  explicit CreationWatch(const fs::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    // Creation events alone are asked for. A rename onto the target is reported as a move, so the
    // target's own name does not appear when write_atomic puts it in place; its temp file's name
    // does.
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CreationWatch() { ::close(fd_); }
  // Drains the queue, so a call returns the names created since the previous call. Tests also call
  // it just to discard the events of their own setup.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    // The buffer is read as inotify_event records, so it needs their alignment. It must also have
    // room for at least one event with a name of the longest kind, or read would fail.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // A zero length means that the event carries no name. Otherwise the name is
        // null-terminated and may be padded with more nulls, so it is taken as a C string and not
        // by its length.
        if (ev->len) names.emplace_back(ev->name);
        // Records vary in size: the step is the fixed header plus the padded name length, which
        // leads exactly to the next record.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return names;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------- write_atomic

TEST(WriteAtomic, ReplacesTheFileAndLeavesNoTempFile) {
  TempDir dir;
  const fs::path f = dir / "store.json";
  ASSERT_TRUE(write_atomic(f, "first"));
  ASSERT_TRUE(write_atomic(f, "second, longer"));
  EXPECT_EQ(read_file(f), "second, longer");
  // Empty data is a valid content: the file stays in place with length zero, and is neither
  // removed nor left with its old text.
  ASSERT_TRUE(write_atomic(f, ""));
  EXPECT_EQ(read_file(f), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(WriteAtomic, TempNamesCarryPidAndConsecutiveNumbersAndSkipTakenNames) {
  TempDir dir;
  const fs::path f = dir / "reads.json";
  CreationWatch watch(dir.path());
  ASSERT_TRUE(write_atomic(f, "a"));
  ASSERT_TRUE(write_atomic(f, "b"));
  const auto created = watch.take();
  // Two writes make exactly two names, one temp file for each. This holds for the first write too,
  // where the target did not exist: it arrives by rename and not by creation.
  ASSERT_EQ(created.size(), 2u);
  // The pid in the name keeps two processes that write the same file from choosing the same temp
  // name.
  const std::string prefix = fmt::format("reads.json.tmp.{}.", ::getpid());
  ASSERT_TRUE(created[0].starts_with(prefix)) << created[0];
  // The starting number is read from the first name and not assumed, since earlier writes in this
  // test process may have advanced it. If it is 7, the next write must use 8; the test then
  // occupies 9 and expects 10.
  const std::uint64_t n = std::stoull(created[0].substr(prefix.size()));
  EXPECT_EQ(created[1], prefix + std::to_string(n + 1));

  // A temp file left by a crashed process that had our pid is not reused.
  const fs::path taken = dir / (prefix + std::to_string(n + 2));
  testing::write_file(taken, "left by a crash");
  // Drops the creation event of the file just planted, which would otherwise come first in the
  // next listing.
  watch.take();
  ASSERT_TRUE(write_atomic(f, "c"));
  EXPECT_EQ(watch.take(), std::vector<std::string>{prefix + std::to_string(n + 3)});
  EXPECT_EQ(read_file(f), "c");
  // The planted file keeps its text: a taken name is passed over, neither overwritten nor cleaned
  // up.
  EXPECT_EQ(read_file(taken), "left by a crash");
}

TEST(WriteAtomic, FailedRenameRemovesTheTempFile) {
  TempDir dir;
  const fs::path f = dir.mkdir("occupied");  // a non-empty folder cannot be replaced by a file
  dir.write("occupied/x", "x");
  // The temp file can be written here, since its folder exists; the failure comes at the last
  // step, when a regular file is renamed onto a folder.
  const Status s = write_atomic(f, "data");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to rename temp file: Is a directory (os error 21)");
  // The listing shows that the temp file was removed on the error path and that the folder in the
  // way was left alone.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
}

TEST(WriteAtomic, MissingFolderIsATempWriteError) {
  TempDir dir;
  // The temp file is made beside its target, so a missing parent folder already fails at that
  // first step. write_atomic does not create parents.
  const Status s = write_atomic(dir / "missing" / "f.json", "data");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to write temp file: No such file or directory (os error 2)");
}

// A reader that keeps reading and parsing the file while others rewrite it;
// it must only ever see one of the complete contents.
class WatchingReader {
 public:
  // Starts reading at once, so the file must already exist and the allowed set must include the
  // content it has at that moment, not just those written later.
  WatchingReader(fs::path file, std::set<std::string> allowed)
      : file_(std::move(file)), allowed_(std::move(allowed)), thread_([this] { run(); }) {}
  ~WatchingReader() { stop(); }
  // May be called twice: tests call it before they look at the counters, and the destructor calls
  // it again, where joinable() is false. The destructor also ends the thread when an ASSERT leaves
  // the test early.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The counters and the sample are plain members written by the reader thread. The join in stop()
  // is what makes them readable from the test, so call stop() first.
  int reads() const { return reads_; }
  int bad_reads() const { return bad_; }
  std::string first_bad() const { return first_bad_; }

 private:
  void run() {
    while (!done_) {
      const std::string text = read_file(file_);
      ++reads_;
      // The text must equal one of the allowed contents exactly and must also parse. A short,
      // empty or mixed read fails the first check.
      if (!allowed_.contains(text) || !json::from_text<Store>(text)) {
        // Keeps a sample of the first failure only, cut to 200 characters, so that the test
        // message stays readable when the files are large.
        if (bad_++ == 0) first_bad_ = text.substr(0, 200);
      }
    }
  }
  fs::path file_;
  std::set<std::string> allowed_;
  std::atomic<bool> done_{false};
  int reads_ = 0, bad_ = 0;
  std::string first_bad_;
  // Declared last on purpose: members are initialised in declaration order, and run() uses the
  // ones above as soon as the thread starts.
  std::thread thread_;
};

TEST(WriteAtomic, ConcurrentReaderSeesOnlyWholeContents) {
  TempDir dir;
  const fs::path f = dir / "index.json";
  const std::string a = store_text("alpha", 4000), b = store_text("beta", 2500);
  ASSERT_TRUE(write_atomic(f, a));
  WatchingReader reader(f, {a, b});
  // The file starts as a, and the first round, i = 0, writes b, so each write changes both the
  // content and the length. The reader is given no signal between writes.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(write_atomic(f, i % 2 ? a : b));
  reader.stop();
  // Guards against an empty success: with no reads at all, the count of bad reads would be zero
  // too.
  EXPECT_GT(reader.reads(), 0);
  EXPECT_EQ(reader.bad_reads(), 0) << reader.first_bad();
}

TEST(WriteAtomic, SecondWriterProcessAndReaderNeverSeeAMix) {
  TempDir dir;
  const fs::path f = dir / "proposals.json";
  const std::string initial = store_text("initial", 10), mine = store_text("parent", 3000),
                    theirs = store_text("child", 5000);
  // Written before the fork, so the reader finds a file on its first read whichever writer comes
  // first.
  ASSERT_TRUE(write_atomic(f, initial));
  // Forked before any thread of this test runs.
  ChildProcess child([&] {
    // A failed write ends the child with exit code 1. The parent checks that code, because a test
    // assertion failing inside the child would not reach the parent's results.
    for (int i = 0; i < 200; ++i) {
      if (!write_atomic(f, theirs)) return 1;
    }
    return 0;
  });
  ASSERT_TRUE(child.started());
  WatchingReader reader(f, {initial, mine, theirs});
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_atomic(f, mine));
  // The child is awaited before the reader stops, so the reader keeps watching until the last
  // write of both processes.
  EXPECT_EQ(child.wait(), 0);
  reader.stop();
  EXPECT_EQ(reader.bad_reads(), 0) << reader.first_bad();
  const std::string last = read_file(f);
  // The two processes run without a lock between them, so either may be last. What must hold is
  // that one complete text wins, and that it is not the initial one.
  EXPECT_TRUE(last == mine || last == theirs);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"proposals.json"});
}

// ---------------------------------------------------------------- stale locks

TEST(StaleLocks, LockPresenceAndAge) {
  TempDir dir;
  const fs::path f = dir / "config.json";
  // The suffix is added to the full file name and does not replace the extension: config.json
  // gives config.json.lock.
  EXPECT_EQ(lock_path_for(f), fs::path(f.string() + ".lock"));
  EXPECT_FALSE(lock_exists(f));
  // With no lock present there is nothing to clear, and the answer is false: true is kept for a
  // lock that was really removed.
  EXPECT_FALSE(clear_stale_lock(f, kStaleLockAge));

  const fs::path lock = dir.mkdir("config.json.lock");
  EXPECT_TRUE(lock_exists(f));
  set_age_seconds(lock, 20);
  EXPECT_FALSE(clear_stale_lock(f, std::chrono::seconds(25)));  // not older than the age asked for
  EXPECT_TRUE(lock_exists(f));

  set_age_seconds(lock, -60);  // dated in the future: not stale when first seen
  EXPECT_FALSE(clear_stale_lock(f, kStaleLockAge));
  EXPECT_TRUE(lock_exists(f));

  // Dated in the past again, the lock is judged by the clock: 20 s is more than the stale age of
  // 15 s, so it goes at the first call with no watching.
  set_age_seconds(lock, 20);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(clear_stale_lock(f, kStaleLockAge));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), fmt::format("Detected stale lock on {}, removing\n", lock.string()));
  EXPECT_FALSE(lock_exists(f));
}

// A lock dated ahead of the clock (made before the clock was set back, or
// before a reboot whose clock came up behind) cannot be aged by the clock:
// it is stale once this process has seen it unchanged for longer than the
// age asked for, unless a running process owns it. A touch starts again.
TEST(StaleLocks, ALockDatedAheadOfTheClockIsAgedByHowLongItWasSeen) {
  const auto me = this_process_identity();
  ASSERT_TRUE(me);
  ProcessIdentity other_boot = *me;
  // Differs from the running process in the boot id alone; the choice between two values makes
  // sure that it differs whatever the real id is. Pid and start ticks still match a live process,
  // so the boot id must be what rules this owner out.
  other_boot.boot_id = me->boot_id == "0000000000000000" ? "0000000000000001" : "0000000000000000";
  // The owner record as it is stored in the lock folder's extended attribute: a leading 1, then
  // boot id, pid namespace, pid and start ticks, separated by spaces.
  const auto owner_text = [](const ProcessIdentity& p) {
    return fmt::format("1 {} {} {} {}", p.boot_id, p.pid_namespace, p.pid, p.start_ticks);
  };
  struct Case {
    const char* name;
    std::string owner;  // "" for the connector's plain folder
    bool stale_once_watched;
  };
  const Case cases[] = {
      {"the connector's plain folder", "", true},
      {"an owner of another boot", owner_text(other_boot), true},
      {"a running owner", owner_text(*me), false},
  };
  // A short age keeps the test fast. The helper below sleeps 150 ms against the 100 ms asked for,
  // so the time watched is clearly longer.
  constexpr auto kAsked = std::chrono::milliseconds(100);
  const auto watch_longer_than_asked = [&] { std::this_thread::sleep_for(kAsked + std::chrono::milliseconds(50)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path f = dir / "config.json";
    const fs::path lock = dir.mkdir("config.json.lock");
    if (!c.owner.empty()) {
      ASSERT_EQ(::setxattr(lock.c_str(), kLockOwnerAttribute, c.owner.data(), c.owner.size(), 0), 0);
    }
    set_age_seconds(lock, -3600);
    // Starts the watch. The date is an hour ahead, so the clock gives no usable age, and a lock
    // seen for the first time has not been watched for any length of time.
    EXPECT_FALSE(clear_stale_lock(f, kAsked));  // first seen now
    watch_longer_than_asked();
    // The answer depends on the age asked for in this call: about 150 ms of watching would satisfy
    // 100 ms but not the 15 s of kStaleLockAge.
    EXPECT_FALSE(clear_stale_lock(f, kStaleLockAge));  // not yet watched for 15 s
    if (c.stale_once_watched) {
      // The new date is still ahead of the clock but differs from the one seen before. The 150 ms
      // already watched no longer count, so the next call says no, and a second full wait is
      // needed before the lock may go.
      set_age_seconds(lock, -3500);  // touched: watched again from now
      EXPECT_FALSE(clear_stale_lock(f, kAsked));
      watch_longer_than_asked();
    }
    ::testing::internal::CaptureStderr();
    // The running owner's lock has also been watched for longer than 100 ms by now, with no touch
    // in between. It stays because its owner is alive, not because too little time has passed.
    EXPECT_EQ(clear_stale_lock(f, kAsked), c.stale_once_watched);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lock_exists(f), !c.stale_once_watched);
    if (c.stale_once_watched) {
      EXPECT_EQ(said, fmt::format("Detected stale lock on {}, removing\n", lock.string()));
    }
  }
}

TEST(StaleLocks, RemoveLockEntry) {
  TempDir dir;
  EXPECT_TRUE(remove_lock_entry(dir / "absent.lock"));  // nothing there counts as removed
  const fs::path as_file = dir.write("a.lock", "");
  // A lock that is a plain file is removed just like a folder.
  EXPECT_TRUE(remove_lock_entry(as_file));
  EXPECT_FALSE(fs::exists(as_file));
  const fs::path busy = dir.mkdir("b.lock");
  dir.write("b.lock/inside", "");
  // Removal is not recursive: a lock folder with something in it is kept, and the caller gets the
  // error.
  const Status s = remove_lock_entry(busy);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), fmt::format("Failed to remove stale lock {}: Directory not empty (os error 39)", busy.string()));
}

TEST(StaleLocks, CleanStaleLocksNamesOnlyTheRemovedOnesInInputOrder) {
  TempDir dir;
  const auto lock_dir = [&](const std::string& name, double age) { set_age_seconds(dir.mkdir(name + ".lock"), age); };
  lock_dir("fresh.json", 2);
  lock_dir("old.json", 20);
  set_age_seconds(dir.write("file.json.lock", ""), 30);  // a lock may be a file too
  lock_dir("future.json", -100);
  lock_dir("stuck.json", 20);
  dir.write("stuck.json.lock/x", "");
  // Creating a file inside the folder has just set its modification time to now. The age must be
  // set again, or this lock would count as fresh and its removal would not be tried.
  set_age_seconds(dir / "stuck.json.lock", 20);
  // The order differs from the order of creation above, and none.json has no lock at all, so the
  // result can be checked for input order and for skipped entries.
  const std::vector<fs::path> files = {dir / "file.json", dir / "none.json", dir / "fresh.json",
                                       dir / "stuck.json", dir / "old.json", dir / "future.json"};
  ::testing::internal::CaptureStderr();
  // The result holds the names of the data files, without folder or .lock suffix. stuck.json is
  // absent although it was stale, because its removal failed, and the cleaning went on to old.json
  // after it.
  EXPECT_EQ(clean_stale_locks(files, kStaleLockAge), (std::vector<std::string>{"file.json", "old.json"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string stuck = (dir / "stuck.json.lock").string();
  // Searched for as a part of the output, since file.json and old.json print their own lines
  // around it. The detection line comes before the attempt, so a lock that cannot be removed
  // prints both lines.
  EXPECT_NE(err.find(fmt::format("Detected stale lock on {}, removing\nWarning: Failed to remove stale lock {}: "
                                 "Directory not empty (os error 39)\n",
                                 stuck, stuck)),
            std::string::npos)
      << err;
  // Three locks remain, for three reasons: 2 s is below the stale age, a date ahead of the clock
  // is not stale when first seen, and the last one cannot be removed.
  EXPECT_TRUE(fs::exists(dir / "fresh.json.lock"));
  EXPECT_TRUE(fs::exists(dir / "future.json.lock"));
  EXPECT_TRUE(fs::exists(dir / "stuck.json.lock"));
}

TEST(StaleLocks, ProjectLocks) {
  auto state = new_app_state();
  // With no project open there is no root to search, and the result is simply empty.
  EXPECT_TRUE(clean_project_stale_locks(*state).empty());

  TempDir root;
  set_locked(state->root_path, root.str());
  for (const char* lock : {".velna_proposals.json.lock", ".velna.nosync/semantic/index.json.lock"}) {
    set_age_seconds(root.mkdir(lock), 20);
  }
  set_age_seconds(root.mkdir(".velna_reads.json.lock"), 1);
  ::testing::internal::CaptureStderr();
  // Names come back without their folder, so the lock under semantic is reported as plain
  // index.json. The lock of 1 s is under the 15 s limit and stays.
  EXPECT_EQ(clean_project_stale_locks(*state), (std::vector<std::string>{".velna_proposals.json", "index.json"}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(root / ".velna_reads.json.lock"));
}

TEST(StaleLocks, UserLocksCreateNoFolder) {
  TempDir home;
  // Copied into a string before HOME is changed, because the pointer from getenv may not stay
  // valid after setenv.
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.str().c_str(), 1);
  EXPECT_TRUE(clean_user_stale_locks().empty());
  EXPECT_FALSE(fs::exists(home / ".velna"));
  // The ages lie on both sides of the 15 s limit: 20 and 16 are stale, 3 is not. Creating these
  // folders also creates .velna, which the call above had to leave absent.
  set_age_seconds(home.mkdir(".velna/desktop_status.json.lock"), 20);
  set_age_seconds(home.mkdir(".velna/config.json.lock"), 16);
  set_age_seconds(home.mkdir(".velna/preferences.json.lock"), 3);
  ::testing::internal::CaptureStderr();
  const auto removed = clean_user_stale_locks();
  ::testing::internal::GetCapturedStderr();
  ::setenv("HOME", saved.c_str(), 1);
  // config.json comes first although its lock was made second, so the order is not that of
  // creation. The check waits until HOME is restored.
  EXPECT_EQ(removed, (std::vector<std::string>{"config.json", "desktop_status.json"}));
}

// ---------------------------------------------------------------- write_with_recovery

TEST(WriteWithRecovery, StaleLockIsRemovedAndTheWriteHappensAtOnce) {
  // Both modes must act alike here: a lock 20 s old is cleared, and the write then goes through in
  // the same call.
  for (const WriteMode mode : {WriteMode::Patient, WriteMode::Quick}) {
    TempDir dir;
    const fs::path f = dir.write("config.json", "old");
    const fs::path lock = dir.mkdir("config.json.lock");
    set_age_seconds(lock, 20);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(write_with_recovery(f, "new", mode));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("Detected stale lock on {}, removing\n", lock.string()));
    EXPECT_EQ(read_file(f), "new");
    EXPECT_FALSE(fs::exists(lock));
  }
}

// A lock directory created by another process, held until it is killed.
ChildProcess hold_lock(const fs::path& lock, double seconds) {
  return ChildProcess([lock, seconds] {
    if (::mkdir(lock.c_str(), 0777) != 0) return 2;
    testing::child_sleep(seconds);
    return ::rmdir(lock.c_str()) == 0 ? 0 : 3;
  });
}

TEST(WriteWithRecovery, QuickModeLeavesALockedFileAndOnlyWarns) {
  TempDir dir;
  const fs::path f = dir.write("graph_index.json", "old");
  // Declared after dir, so it is destroyed first: the child is killed before the temp folder goes
  // away, and the test does not sit out the 30 s.
  ChildProcess holder = hold_lock(lock_path_for(f), 30);
  // The fork returns before the child has made its folder. Without this wait the write could come
  // first and find no lock.
  ASSERT_TRUE(testing::wait_for_path(lock_path_for(f)));
  ::testing::internal::CaptureStderr();
  // Quick mode reports success although nothing was written. A caller learns of the skipped write
  // from the warning alone.
  EXPECT_TRUE(write_with_recovery(f, "new", WriteMode::Quick));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("Warning: Could not write {} (locked), will retry later\n", f.string()));
  EXPECT_EQ(read_file(f), "old");
}

TEST(WriteWithRecovery, QuickModeWarnsWhenEveryWriteFails) {
  TempDir dir;
  const fs::path f = dir / "missing" / "index.json";
  ::testing::internal::CaptureStderr();
  // An error other than a lock is tried three times, and then it too becomes a warning with a
  // successful result. The text inside is write_atomic's own error.
  EXPECT_TRUE(write_with_recovery(f, "new", WriteMode::Quick));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("Warning: Could not write {} after 3 attempts: Failed to write temp file: No such file or "
                        "directory (os error 2)\n",
                        f.string()));
}

TEST(WriteWithRecovery, PatientModeWaitsForAnotherProcessToRelease) {
  TempDir dir;
  const fs::path f = dir.write("preferences.json", "old");
  const fs::path lock = lock_path_for(f);
  // The holder checks, just before it lets go, that nothing was written meanwhile.
  ChildProcess holder([&] {
    if (::mkdir(lock.c_str(), 0777) != 0) return 2;
    testing::child_sleep(2);
    char buffer[16] = {};
    const int fd = ::open(f.c_str(), O_RDONLY);
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // Both texts are 3 bytes long, so the length alone would not tell old from new. Exit code 4
    // would mean that the writer did not wait for the lock.
    if (n != 3 || std::string_view(buffer, 3) != "old") return 4;
    return ::rmdir(lock.c_str()) == 0 ? 0 : 3;
  });
  ASSERT_TRUE(testing::wait_for_path(lock));
  EXPECT_TRUE(write_with_recovery(f, "new", WriteMode::Patient));
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(read_file(f), "new");
}

TEST(WriteWithRecovery, SlowPatientModeGivesUpOnAHeldLockWithTheBusyText) {
  TempDir dir;
  const fs::path f = dir.write(".velna_proposals.json", "old");
  ChildProcess holder = hold_lock(lock_path_for(f), 30);
  ASSERT_TRUE(testing::wait_for_path(lock_path_for(f)));
  ::testing::internal::CaptureStderr();
  const Status s = write_with_recovery(f, "new", WriteMode::Patient);
  // Nothing on stderr shows that the lock was not cleared as stale: patient mode gave up while the
  // lock was still fresh. Unlike quick mode, it hands the failure back as an error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Claude is currently updating this project. Your changes will be saved in a moment...");
  EXPECT_EQ(read_file(f), "old");
}

TEST(WriteWithRecovery, SlowPatientModeReturnsTheLastWriteError) {
  TempDir dir;
  const Status s = write_with_recovery(dir / "missing" / "config.json", "new", WriteMode::Patient);
  ASSERT_FALSE(s);
  // The same missing folder makes quick mode warn and succeed; patient mode returns the error
  // unchanged.
  EXPECT_EQ(s.error(), "Failed to write temp file: No such file or directory (os error 2)");
}

// ---------------------------------------------------------------- acquire_file_lock

TEST(FileLock, GuardHoldsTheLockUntilItGoesAway) {
  TempDir dir;
  const fs::path f = dir / ".velna_proposals.json";
  {
    auto guard = acquire_file_lock(f);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(fs::is_directory(lock_path_for(f)));
    // Both guard objects now live to the end of this block, but just one of them owns the lock. A
    // move must neither release it nor lead to a second release.
    FileLockGuard moved = std::move(*guard);  // the moved-from guard releases nothing
    EXPECT_TRUE(fs::is_directory(lock_path_for(f)));
  }
  EXPECT_FALSE(fs::exists(lock_path_for(f)));
}

TEST(FileLock, SecondTakerWaitsForTheFirst) {
  TempDir dir;
  const fs::path f = dir / ".velna_proposals.json";
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  const auto worker = [&] {
    for (int i = 0; i < 3; ++i) {
      auto guard = acquire_file_lock(f);
      // A lock that could not be taken is counted with the overlaps, so the one check at the end
      // covers both kinds of failure. Six turns of 50 ms take about 0.3 s, far below the 10 s
      // limit.
      if (!guard) {
        ++overlaps;
        continue;
      }
      // fetch_add returns the value before the addition, so anything but 0 means that the other
      // thread was inside as well.
      if (inside.fetch_add(1) != 0) ++overlaps;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Must come before the guard is destroyed at the end of the round. Otherwise the other
      // thread could enter while the count was still 1 and be taken for an overlap.
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(fs::exists(lock_path_for(f)));
}

// A long holder that works in steps lets a waiting thread of its process in
// between two steps, then holds the lock again; with no one waiting it keeps it.
TEST(FileLock, AStepwiseHolderStepsAsideOnlyForAThreadThatWaits) {
  TempDir dir;
  const fs::path f = dir / "index.json";
  auto guard = acquire_file_lock(f);
  ASSERT_TRUE(guard) << guard.error();
  const auto lock_type = [&] { return fs::symlink_status(lock_path_for(f)).type(); };
  struct stat before{}, after{};
  ASSERT_EQ(::stat(lock_path_for(f).c_str(), &before), 0);
  EXPECT_FALSE(lock_wanted_elsewhere(*guard));
  // With no one waiting this succeeds without giving the folder up, which the unchanged inode
  // number below confirms.
  ASSERT_TRUE(yield_file_lock(*guard));
  ASSERT_EQ(::stat(lock_path_for(f).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "no one waited: the lock was kept, not taken again";

  std::atomic<bool> other_had_it{false};
  std::thread other([&] {
    auto theirs = acquire_file_lock(f);
    ASSERT_TRUE(theirs) << theirs.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set while this thread still holds the lock, so the flag is visible before the first holder
    // can have the lock back.
    other_had_it = true;
  });
  // Waits up to about 10 s for the other thread to be registered as waiting. If the yield ran
  // earlier, there would be no one to step aside for and the flag would still be false.
  for (int i = 0; i < 10'000 && !lock_wanted_elsewhere(*guard); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(lock_wanted_elsewhere(*guard));
  // Returns after the lock has been released, used by the other thread and taken again, so the
  // guard is valid for the next step.
  ASSERT_TRUE(yield_file_lock(*guard));
  EXPECT_TRUE(other_had_it.load()) << "the waiting thread went first";
  EXPECT_EQ(lock_type(), fs::file_type::directory) << "held again";
  EXPECT_FALSE(lock_wanted_elsewhere(*guard));
  other.join();
  { FileLockGuard released = std::move(*guard); }
  EXPECT_FALSE(fs::exists(lock_path_for(f)));
}

TEST(FileLock, MissingFolderFailsAtOnce) {
  TempDir dir;
  const fs::path f = dir / "missing" / ".velna_proposals.json";
  const auto guard = acquire_file_lock(f);
  ASSERT_FALSE(guard);
  // The system error, in place of the timeout text, shows that a missing folder is not mistaken
  // for a lock that is held. The message names the data file, not the lock.
  EXPECT_EQ(guard.error(),
            fmt::format("Failed to acquire lock on {}: No such file or directory (os error 2)", f.string()));
}

TEST(FileLock, FailedReleaseIsOnlyAWarning) {
  TempDir dir;
  const fs::path f = dir / ".velna_proposals.json";
  const fs::path lock = lock_path_for(f);
  ::testing::internal::CaptureStderr();
  {
    auto guard = acquire_file_lock(f);
    ASSERT_TRUE(guard);
    testing::write_file(lock / "stray", "");  // a non-empty lock folder cannot be removed
  }
  // A guard has no way to return an error when it is destroyed, so the failure goes to stderr. The
  // text wraps the error of remove_lock_entry, which is why the lock's path appears twice.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("Warning: failed to release lock {}: Failed to remove stale lock {}: Directory not empty "
                        "(os error 39)\n",
                        lock.string(), lock.string()));
}

TEST(FileLock, SlowTimesOutOnALockHeldByAnotherProcess) {
  TempDir dir;
  const fs::path f = dir.write(".velna_proposals.json", "{}");
  ChildProcess holder = hold_lock(lock_path_for(f), 30);
  ASSERT_TRUE(testing::wait_for_path(lock_path_for(f)));
  const auto guard = acquire_file_lock(f);
  ASSERT_FALSE(guard);
  // The holder sleeps for 30 s and the taker waits 10 s, at which point the lock is still younger
  // than the stale age of 15 s. That is why the wait ends in a timeout and not in a takeover.
  EXPECT_EQ(guard.error(), fmt::format("Timed out waiting for lock on {} (waited 10s)", f.string()));
  EXPECT_TRUE(fs::exists(lock_path_for(f)));  // another's lock is never taken over while fresh
}

TEST(FileLock, SlowTakesOverALockOnceItTurnsStale) {
  TempDir dir;
  const fs::path f = dir.write(".velna_proposals.json", "{}");
  const fs::path lock = dir.mkdir(".velna_proposals.json.lock");
  // The 7 s that remain fit into the taker's 10 s wait, so the takeover happens within a single
  // call.
  set_age_seconds(lock, 8);  // abandoned: it turns stale after 7 more seconds
  ::testing::internal::CaptureStderr();
  {
    auto guard = acquire_file_lock(f);
    ASSERT_TRUE(guard) << guard.error();
    // The path is the same, but the folder is now the one this guard made after the old lock was
    // removed; it goes when the guard does.
    EXPECT_TRUE(fs::is_directory(lock));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), fmt::format("Detected stale lock on {}, removing\n", lock.string()));
  EXPECT_FALSE(fs::exists(lock));
}

// A patient taker does not give up after its 10 s on a lock it can judge
// only by watching it: it waits until it has watched it for the stale age.
TEST(FileLock, SlowTakesOverALockDatedAheadOfTheClockOnceWatchedLongEnough) {
  TempDir dir;
  const fs::path f = dir.write(".velna_proposals.json", "{}");
  const fs::path lock = dir.mkdir(".velna_proposals.json.lock");
  // By the clock alone this lock would not become old for more than an hour. Watching it takes 15
  // s, longer than the usual 10 s limit, so this also checks that the limit is extended.
  set_age_seconds(lock, -3600);
  ::testing::internal::CaptureStderr();
  {
    auto guard = acquire_file_lock(f);
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_TRUE(fs::is_directory(lock));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), fmt::format("Detected stale lock on {}, removing\n", lock.string()));
  EXPECT_FALSE(fs::exists(lock));
}

// ---------------------------------------------------------------- project form

// The project's stores, named relative to the open root: a link anywhere on
// the path is refused, and nothing is created, written or locked through it.
TEST(ProjectStoreFiles, ALinkOnThePathIsRefusedAndNothingLandsOutside) {
  TempDir project, outside;
  // Two kinds of link: a folder on the way to a file, which is refused, and the file's own name,
  // which is replaced.
  fs::create_directory_symlink(outside.path(), project / ".velna.nosync");
  fs::create_symlink(outside / "reads.json", project / ".velna_reads.json");
  auto dir = open_project_dir(project.path());
  ASSERT_TRUE(dir);
  const auto written = write_atomic(*dir, ".velna.nosync/activity.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Failed to write temp file: Link refused at .velna.nosync: Velna's own files are "
                             "never reached through a link");
  const auto lock = acquire_file_lock(*dir, ".velna.nosync/activity.json");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().starts_with("Failed to acquire lock on " + (project / ".velna.nosync/activity.json").string() +
                                       ": Link refused at .velna.nosync"))
      << lock.error();
  ::testing::internal::CaptureStderr();
  // In quick mode the refusal becomes a warning and the call succeeds, as with other write errors;
  // still nothing is written.
  EXPECT_TRUE(write_with_recovery(*dir, ".velna.nosync/graph_index.json", "{}", WriteMode::Quick));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Link refused"), std::string::npos);
  // The file itself a link: it is replaced by a file of ours, never written through.
  ASSERT_TRUE(write_atomic(*dir, ".velna_reads.json", "{}"));
  // A rename replaces the link itself and does not follow it, so the file it pointed to is not
  // created outside.
  EXPECT_FALSE(fs::is_symlink(project / ".velna_reads.json"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Files written together are all replaced, in order, or none is: a blob and
// the index that names it never reach the disk one without the other.
TEST(ProjectStoreFiles, FilesWrittenTogetherAreAllReplacedOrNone) {
  TempDir project, outside;
  project.write(".velna.nosync/content/b.md", "old blob");
  project.write(".velna.nosync/versions/a/index.json", "old index");
  auto dir = open_project_dir(project.path());
  ASSERT_TRUE(dir);
  const std::vector<StoreFileWrite> files = {{".velna.nosync/content/b.md", "new blob"},
                                             {".velna.nosync/versions/a/index.json", "new index"}};
  ASSERT_TRUE(write_atomic_together(*dir, files));
  EXPECT_EQ(read_file(project / ".velna.nosync/content/b.md"), "new blob");
  EXPECT_EQ(read_file(project / ".velna.nosync/versions/a/index.json"), "new index");

  // The second file's folder a link: refused, and the first stays as it was.
  fs::remove_all(project / ".velna.nosync/versions");
  fs::create_directory_symlink(outside.path(), project / ".velna.nosync/versions");
  outside.write("a/index.json", "the user's own");
  const std::vector<StoreFileWrite> again = {{".velna.nosync/content/b.md", "newer blob"},
                                             {".velna.nosync/versions/a/index.json", "newer index"}};
  // 99 is no valid index for two files, so the 1 checked below must have been set by the call. The
  // index counts from zero and names the second file.
  size_t failed = 99;
  const auto refused = write_atomic_together(*dir, again, &failed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failed, 1u);
  EXPECT_NE(refused.error().find("Link refused at .velna.nosync/versions"), std::string::npos) << refused.error();
  // The first file's path is fine on its own, yet it keeps "new blob" and does not become "newer
  // blob": the refusal of the second file holds back the first.
  EXPECT_EQ(read_file(project / ".velna.nosync/content/b.md"), "new blob");
  EXPECT_EQ(read_file(outside / "a/index.json"), "the user's own");
  // No temp file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(project / ".velna.nosync/content"), fs::directory_iterator()), 1);
}

TEST(ProjectStoreFiles, TheHolderMayTakeItsLockAgainAndOthersWait) {
  TempDir project;
  project.mkdir(".velna.nosync");
  auto dir = open_project_dir(project.path());
  ASSERT_TRUE(dir);
  const std::string rel = ".velna.nosync/activity.json";
  const fs::path lock = project / ".velna.nosync/activity.json.lock";
  {
    auto outer = acquire_file_lock(*dir, rel);
    ASSERT_TRUE(outer) << outer.error();
    {
      // The same thread asks again for a lock it holds. Were it treated as another taker, quick
      // mode would time out after 0.2 s.
      auto inner = acquire_file_lock(*dir, rel, WriteMode::Quick);
      ASSERT_TRUE(inner) << inner.error();
      // The holder's own write goes through at once.
      EXPECT_TRUE(write_with_recovery(*dir, rel, "held", WriteMode::Patient));
    }
    EXPECT_TRUE(fs::is_directory(lock));  // the inner guard released nothing
    // Holding is a matter of the thread, not of the process: this second thread must wait like a
    // stranger, and it times out.
    std::thread other([&] {
      auto theirs = acquire_file_lock(*dir, rel, WriteMode::Quick);
      ASSERT_FALSE(theirs);
      EXPECT_EQ(theirs.error(), fmt::format("Timed out waiting for lock on {} (waited 0.2s)",
                                            (project / rel).string()));
    });
    // Joined inside the block, so the outer guard holds the lock for the whole of the other
    // thread's attempt.
    other.join();
  }
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(read_file(project / rel), "held");
}

TEST(ProjectStoreFiles, QuickWriteLeavesAFileLockedByAnotherProcess) {
  TempDir project;
  const fs::path f = project.write(".velna.nosync/graph_index.json", "old");
  auto dir = open_project_dir(project.path());
  ASSERT_TRUE(dir);
  // The child makes its folder by absolute path, while the write below names the file relative to
  // the project. Both must arrive at the same lock folder for the write to be held off.
  ChildProcess holder = hold_lock(lock_path_for(f), 30);
  ASSERT_TRUE(testing::wait_for_path(lock_path_for(f)));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(write_with_recovery(*dir, ".velna.nosync/graph_index.json", "new", WriteMode::Quick));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("Warning: Could not write {} (locked), will retry later\n", f.string()));
  EXPECT_EQ(read_file(f), "old");
}

}  // namespace
}  // namespace velna
