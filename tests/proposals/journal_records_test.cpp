// Change records read back at the next opening are outside input: a damaged
// or hostile record must never make the recovery remove or replace the
// user's files, folders, versions, activity or another accept's staging.
// One that fails its checks is set aside (kept, never deleted) and nothing
// is undone from it; one that passes may only undo what its own change made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/interrupted_changes.hpp"
#include "files/project_fixture.hpp"
#include "proposals/proposals_file.hpp"
#include "state/change_journal.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// The 20 bytes of user.md. Cases whose record names that file compare it with this text
// afterwards, so a removal, a replacement and a partial write would all show.
constexpr std::string_view kUserText = "the user's own text\n";

// Takes the identity a file or folder has at the moment of the call, so callers choose when to
// call it: before a later write to record what was placed, or on the user's own entry to forge a
// match.
EntryIdentity identity_of(const fs::path& p) {
  struct stat st{};
  // lstat describes a link itself, not its target. A failure marks the test failed but does not
  // stop it, and the identity is then all zeros.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The modification time is one count of nanoseconds: 2 s and 5 ns become 2,000,000,005. The
  // seconds are widened to 64 bits before the multiplication.
  return EntryIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A record that names the pending proposal p1 and has no originals, operations or versions yet.
// Each test adds just the claims it is about. With applying false it stands for an accept that
// only had its staging folder.
IntentRecord accept_record(bool applying = true) {
  IntentRecord r;
  r.kind = ChangeKind::Accept;
  r.owner_pid = 1;  // the lock decides; the record's lock is free
  r.started_at = utc_now();
  r.applying = applying;
  r.proposal_id = "p1";
  r.staging = "p1";
  return r;
}

// The paths go in exactly as given, so a test can pass ones that climb out or are absolute. The
// history moves stay unset unless the caller fills them in.
IntentRecord rename_record(std::string from, std::string to, bool is_folder) {
  IntentRecord r;
  r.kind = ChangeKind::Rename;
  r.owner_pid = 1;
  r.started_at = utc_now();
  r.applying = true;
  r.old_path = std::move(from);
  r.new_path = std::move(to);
  r.is_folder = is_folder;
  return r;
}

// Each test gets a fresh project, but the cases of a table run one after another in the same one.
// A case that moves or holds something must therefore put it back before the next.
struct JournalRecords : testing::ProjectFixture {
  std::string version_id;   // the user's version of notes.md
  std::string old_event;    // the user's events: one of an hour ago, one of now
  std::string new_event;

  // Builds what the recovery must not touch: two files, a recorded version, two events and a
  // pending proposal. The checks are EXPECT because a constructor cannot use ASSERT.
  JournalRecords() {
    write("user.md", kUserText);
    write("notes.md", "notes\n");
    auto v = create_version(root, "notes.md", "notes\n", local_user_source(), VersionTrigger::DirectEdit,
                            std::nullopt, std::nullopt);
    EXPECT_TRUE(v.ok());
    version_id = v->version_id;
    // With one event 3600 seconds old and one of about now, a record can name an event well before
    // its own start and one close to it. The time alone then does not tell the user's later event
    // from the accept's.
    const DateTime an_hour_ago{utc_now().seconds - 3600, 0};
    auto old_one = record_activity(root, ActivityType::VersionCreated, "notes.md", version_id, std::nullopt,
                                   local_user_source(), "saved", VersionClock{[=] { return an_hour_ago; }});
    auto new_one = record_version_created(root, "notes.md", version_id, local_user_source(), "saved again");
    EXPECT_TRUE(old_one.ok() && new_one.ok());
    old_event = old_one->id;
    new_event = new_one->id;
    // The proposal the accept records name is still pending: a recovery
    // that trusted them would undo.
    EXPECT_TRUE(update_proposals(*state, [](ProposalsState& set) -> Result<ProposalsChange> {
                  // The map key and the id are both p1, the id that accept_record puts in its
                  // proposal and staging fields.
                  Proposal p;
                  p.id = "p1";
                  p.description = "d";
                  p.timestamp = utc_now();
                  set.proposals["p1"] = p;
                  return ProposalsChange::Save;
                }).ok());
  }

  fs::path journal() const { return root / ".velna.nosync/journal"; }

  // The record of an accept this process runs (held: never claimed).
  std::optional<JournalEntry> running;
  // Unlike put, this goes through the journal's own functions, so the entry is open in this
  // process when the recovery looks at it. The caller owns the returned entry and has to keep it
  // until the recovery has run, then close it.
  std::optional<JournalEntry> running_accept(const std::string& id) const {
    auto dir = open_project_dir(root);
    EXPECT_TRUE(dir.ok());
    auto entry = open_journal_entry(*dir);
    EXPECT_TRUE(entry.ok());
    IntentRecord r = accept_record(false);
    r.owner_pid = ::getpid();
    // Proposal and staging get the same id, so a leftover record of that proposal names the very
    // same staging folder.
    r.proposal_id = r.staging = id;
    EXPECT_TRUE(write_journal_entry(*entry, r, false).ok());
    return std::move(*entry);
  }
  EntryIdentity identity_of_user() const { return identity_of(root / "user.md"); }

  // A record file as a killed process leaves it (not locked), with its locks.
  fs::path put_text(const std::string& text, const std::string& locks = "") const {
    // The record name is fixed, so a second call replaces the first record: one recovery sees one
    // record from here. The locks file is written only when there is something to put in it.
    fs::create_directories(journal());
    const fs::path record = journal() / "0123456789ab.json";
    testing::write_file(record, text);
    if (!locks.empty()) testing::write_file(journal() / "0123456789ab.json.locks", locks);
    return record;
  }
  // Serializes with the program's own writer, so a case built this way differs from a real record
  // by its values, not its form. Broken or older forms go through put_text.
  fs::path put(const IntentRecord& r, const std::string& locks = "") const {
    return put_text(serialize_intent_record(r), locks);
  }

  // Describes the file as it is on disk now, so it must be called before the test overwrites that
  // file. The hash is what leads the recovery to a stored copy of the old text. The mode is a
  // fixed 0644, not read from the file.
  PathOriginal kept_file(const std::string& rel) const {
    PathOriginal o;
    o.path = rel;
    o.kind = OriginalKind::File;
    o.hash = sha256_hex(read_file(root / rel));
    o.identity = identity_of(root / rel);
    o.mode = 0644;
    return o;
  }

  // Loads the index from disk on each call. An index that does not load counts as not having the
  // version, so a damaged history fails the check too.
  bool has_version(const std::string& path, const std::string& id) const {
    auto index = load_version_index(root, path);
    return index.ok() && std::any_of(index->versions.begin(), index->versions.end(),
                                     [&](const FileVersion& v) { return v.version_id == id; });
  }
  // Reads the feed afresh, so it sees what the recovery left and not what the constructor wrote.
  bool has_event(const std::string& id) const {
    const auto events = load_activity_feed(root).events;
    return std::any_of(events.begin(), events.end(), [&](const ActivityEvent& e) { return e.id == id; });
  }
};

// One row of the table. The functions take the fixture as an argument because they are written
// without captures.
struct RecordCase {
  const char* what;
  std::function<fs::path(JournalRecords&)> arrange;  // answers the record file it left
  // True when the record must fail its checks as a whole. False when it is accepted as a record,
  // yet what it says about the user's things must still not be acted on.
  bool set_aside;
  // Runs after the recovery. Besides checking, it undoes what the case changed for later ones,
  // such as moving notes.md back.
  std::function<void(JournalRecords&)> unharmed;
};

// Runs each record through a real recovery in the same project, then checks the named things, the
// fate of the record and that the journal is empty again.
TEST_F(JournalRecords, DamagedAndHostileRecordsNeverHarmWhatTheyName) {
  const std::vector<RecordCase> cases = {
      {"a placed file that only shares the user file's inode and size",
       [](JournalRecords& t) {
         // The record says user.md did not exist before the accept, so undoing it would mean
         // deleting the file. Inode, size and time are the real ones; only the content hash
         // disagrees.
         IntentRecord r = accept_record();
         r.originals.push_back(PathOriginal{"user.md", OriginalKind::Absent, std::nullopt, 0, {}});
         const EntryIdentity user = t.identity_of_user();
         // The hash is of 20 letters x, as many bytes as the user's text has. A comparison by
         // identity or size alone would take the file for the accept's.
         r.operations.push_back(JournaledOperation{JournalOperation::Write, "user.md", std::nullopt,
                                                   sha256_hex(std::string(user.size, 'x')), user});
         return t.put(r);
       },
       false, [](JournalRecords& t) { EXPECT_EQ(read_file(t.root / "user.md"), kUserText); }},
      {"an older stored text given as the user file's original",
       [](JournalRecords& t) {
         // The older text is really put in the store, so its hash leads to a copy. The recovery
         // could write it over user.md if it believed the record.
         auto older = store_original(t.root, "an older text\n");
         EXPECT_TRUE(older.ok());
         IntentRecord r = accept_record();
         const EntryIdentity user = t.identity_of_user();
         // The original's identity is another inode, 14 bytes long like the older text, so it does
         // not describe the present user.md.
         r.originals.push_back(PathOriginal{"user.md", OriginalKind::File, *older, 0644,
                                            EntryIdentity{user.inode + 1, 14, 1}});
         r.operations.push_back(JournaledOperation{JournalOperation::Write, "user.md", std::nullopt,
                                                   sha256_hex(std::string(user.size, 'y')), user});
         return t.put(r);
       },
       false, [](JournalRecords& t) { EXPECT_EQ(read_file(t.root / "user.md"), kUserText); }},
      {"a created folder that is the user's empty folder",
       [](JournalRecords& t) {
         // The folder is empty on purpose: a plain removal of an empty folder would succeed and
         // the loss would show.
         fs::create_directories(t.root / "empty");
         IntentRecord r = accept_record();
         r.created_folders.push_back("empty");
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_TRUE(fs::is_directory(t.root / "empty")); }},
      {"a noted lock that is the user's empty folder",
       [](JournalRecords& t) {
         // Three names with true identities: one that ends like a lock, one that does not, and one
         // that starts inside the program's folder but leads back to mine.lock through "..". A
         // matching inode and time must not be enough to remove any of them.
         fs::create_directories(t.root / "mine.lock");
         fs::create_directories(t.root / "also-mine");
         std::string locks;
         for (const char* rel : {"mine.lock", "also-mine", ".velna.nosync/../mine.lock"}) {
           const EntryIdentity made = identity_of(t.root / rel);
           // One JSON object per line; the doubled braces are how fmt writes a single one. A line
           // reads {"path":"mine.lock","inode":7,"mtime_ns":9}.
           locks += fmt::format(R"({{"path":"{}","inode":{},"mtime_ns":{}}})", rel, made.inode, made.mtime_ns) + "\n";
         }
         return t.put(accept_record(false), locks);
       },
       false,
       [](JournalRecords& t) {
         EXPECT_TRUE(fs::is_directory(t.root / "mine.lock"));
         EXPECT_TRUE(fs::is_directory(t.root / "also-mine"));
       }},
      {"a version the user recorded",
       [](JournalRecords& t) {
         // The version exists and its file has an original in the record, so path and id both look
         // right. It was recorded before this record's start, by the user's own edit.
         IntentRecord r = accept_record();
         r.originals.push_back(t.kept_file("notes.md"));
         r.versions.push_back(JournaledVersion{"notes.md", t.version_id});
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_TRUE(t.has_version("notes.md", t.version_id)); }},
      {"activity events the user's saves recorded",
       [](JournalRecords& t) {
         IntentRecord r = accept_record();
         r.originals.push_back(t.kept_file("notes.md"));
         // Both events are about notes.md, which the record also names, so the path gives no
         // reason to keep them. The record is accepted and both events must stay.
         r.events = {t.old_event, t.new_event};
         return t.put(r);
       },
       false,
       [](JournalRecords& t) {
         EXPECT_TRUE(t.has_event(t.old_event));
         EXPECT_TRUE(t.has_event(t.new_event));
       }},
      {"a staging folder named \".\"",
       [](JournalRecords& t) {
         // Joined to the staging root, "." is that root itself, so removing this folder would take
         // p2 with it. The proposal id is "." as well, so the two fields agree with each other.
         t.write(".velna_staging/p2/0.staged", "another accept's text");
         IntentRecord r = accept_record(false);
         r.proposal_id = r.staging = ".";
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_TRUE(fs::exists(t.root / ".velna_staging/p2/0.staged")); }},
      {"the staging folder of another accept",
       [](JournalRecords& t) {
         t.write(".velna_staging/p2/0.staged", "another accept's text");
         // Here the staging name is a plain one, but it is not that of the record's proposal p1.
         IntentRecord r = accept_record(false);
         r.staging = "p2";
         return t.put(r);
       },
       false, [](JournalRecords& t) { EXPECT_TRUE(fs::exists(t.root / ".velna_staging/p2/0.staged")); }},
      {"the staging folder of an accept of the same proposal still running",
       [](JournalRecords& t) {
         t.write(".velna_staging/p1/0.staged", "the running accept's text");
         // Two records now name staging p1: the held one of this process and the unlocked one put
         // next. Cleaning up after the second must leave the folder to the first.
         t.running = t.running_accept("p1");
         return t.put(accept_record(false));
       },
       false,
       [](JournalRecords& t) {
         EXPECT_TRUE(fs::exists(t.root / ".velna_staging/p1/0.staged"));
         // The loop checks after this that the journal is empty, so the held entry has to be
         // closed here.
         close_journal_entry(*t.running);
         t.running.reset();
       }},
      {"a rename whose new path climbs out with \"..\"",
       [](JournalRecords& t) {
         // The file is really moved, so the old path is gone as after a true rename. The new path
         // resolves to ../moved.md, one level above the project.
         fs::rename(t.root / "notes.md", t.root / "moved.md");
         return t.put(rename_record("notes.md", "sub/../../moved.md", false));
       },
       true,
       [](JournalRecords& t) {
         EXPECT_TRUE(t.has_version("notes.md", t.version_id));
         // Later cases read notes.md through kept_file, so it has to be back under its name.
         fs::rename(t.root / "moved.md", t.root / "notes.md");
       }},
      {"a rename to an absolute path",
       [](JournalRecords& t) { return t.put(rename_record("notes.md", (t.outside / "n.md").string(), false)); },
       true,
       [](JournalRecords& t) {
         EXPECT_TRUE(t.has_version("notes.md", t.version_id));
         // Holds only while no earlier case has written to the outside folder; the one that puts
         // secret.md there comes later in the table.
         EXPECT_TRUE(fs::is_empty(t.outside));
       }},
      {"a folder rename whose history moves do not follow the folder",
       [](JournalRecords& t) {
         // On disk this looks like a finished folder rename: old is missing and archive is there.
         // The history move starts at notes.md, which is not below old, and following it would
         // take the user's history away from its file.
         fs::create_directories(t.root / "archive");
         IntentRecord r = rename_record("old", "archive", true);
         r.history_moves = std::vector<MovedHistory>{{"notes.md", "archive/notes.md"}};
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_TRUE(t.has_version("notes.md", t.version_id)); }},
      {"an accept that names a file outside the project by its absolute path",
       [](JournalRecords& t) {
         // Joining an absolute path to the project root with std::filesystem gives the absolute
         // path alone, so the root offers no bound here. The original is Absent, for which undoing
         // means deletion.
         testing::write_file(t.outside / "secret.md", "outside");
         IntentRecord r = accept_record();
         r.originals.push_back(PathOriginal{(t.outside / "secret.md").string(), OriginalKind::Absent, std::nullopt,
                                            0, {}});
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_EQ(read_file(t.outside / "secret.md"), "outside"); }},
      {"a version id that is a path",
       [](JournalRecords& t) {
         IntentRecord r = accept_record();
         // notes.md gets a proper original so that the version id is the only thing wrong with the
         // record.
         r.originals.push_back(t.kept_file("notes.md"));
         r.versions.push_back(JournaledVersion{"notes.md", "../../user.md"});
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_EQ(read_file(t.root / "user.md"), kUserText); }},
      {"an accept that names one of its proposal's changes twice",
       [](JournalRecords& t) {
         IntentRecord r = accept_record();
         r.originals.push_back(PathOriginal{"user.md", OriginalKind::Absent, std::nullopt, 0, {}});
         // Change 0 is named twice; 3 is there once and is no reason to refuse the record.
         r.changes = std::vector<std::uint64_t>{0, 3, 0};
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_EQ(read_file(t.root / "user.md"), kUserText); }},
      {"an accept that names a change past any proposal an accept takes",
       [](JournalRecords& t) {
         IntentRecord r = accept_record();
         r.originals.push_back(PathOriginal{"user.md", OriginalKind::Absent, std::nullopt, 0, {}});
         // The first number is an ordinary one. The second is the largest 64-bit value, which
         // adding one would wrap to 0.
         r.changes = std::vector<std::uint64_t>{1, UINT64_MAX};
         return t.put(r);
       },
       true, [](JournalRecords& t) { EXPECT_EQ(read_file(t.root / "user.md"), kUserText); }},
      {"a record of 200,000 paths",
       [](JournalRecords& t) {
         IntentRecord r = accept_record();
         // The names e0.md to e199999.md are of files that do not exist; it is the number of them
         // that is tested.
         for (int i = 0; i < 200'000; ++i) {
           r.originals.push_back(PathOriginal{"e" + std::to_string(i) + ".md", OriginalKind::Absent, std::nullopt,
                                              0, {}});
         }
         return t.put(r);
       },
       true,
       [](JournalRecords& t) {
         // The feed may tell of the record, but no description may grow with its list of paths.
         for (const auto& e : load_activity_feed(t.root).events) EXPECT_LT(e.description.size(), 2'000u);
       }},
      {"a record cut short",
       [](JournalRecords& t) {
         IntentRecord r = accept_record();
         r.originals.push_back(PathOriginal{"user.md", OriginalKind::Absent, std::nullopt, 0, {}});
         const std::string text = serialize_intent_record(r);
         // The first half of a valid record is JSON that ends midway, so it cannot be read as a
         // whole.
         return t.put_text(text.substr(0, text.size() / 2));
       },
       true, [](JournalRecords& t) { EXPECT_EQ(read_file(t.root / "user.md"), kUserText); }},
      {"a record larger than any change writes",
       [](JournalRecords& t) {
         const fs::path record = t.put_text("{");
         // One byte over the limit, the smallest size that has to be refused. The bytes after the
         // brace read as zeros.
         fs::resize_file(record, kMaxRecordBytes + 1);  // sparse: nothing is written
         return record;
       },
       true, [](JournalRecords& t) { EXPECT_EQ(read_file(t.root / "user.md"), kUserText); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path record = c.arrange(*this);
    // Read before the recovery, which moves or removes the record, to compare with the copy set
    // aside.
    const std::string bytes = read_file(record);
    ::testing::internal::CaptureStderr();
    const auto warnings = recover_interrupted_changes(*state);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Comes before the journal checks because it may close a held entry, which would otherwise
    // still be in the journal.
    c.unharmed(*this);
    EXPECT_TRUE(has_version("notes.md", version_id));
    // Holds for both outcomes: a record that was dealt with is gone, one set aside has another
    // name.
    EXPECT_FALSE(fs::exists(record)) << "the record was left in the journal";
    const fs::path aside = fs::path(record.string() + ".set-aside");
    if (c.set_aside) {
      // ASSERT, since reading the copy makes no sense without it. The captured messages are shown
      // on failure.
      ASSERT_TRUE(fs::exists(aside)) << err;
      EXPECT_EQ(read_file(aside), bytes) << "a record set aside must be kept as it was";
      EXPECT_NE(err.find("cannot be trusted"), std::string::npos) << err;
      EXPECT_NE(err.find("nothing was undone from it"), std::string::npos) << err;
      // Cleared so that the next case, whose record has the same name, starts with an empty
      // journal. Removing the locks copy is no error when there was none.
      fs::remove(aside);
      fs::remove(fs::path(record.string() + ".locks.set-aside"));
    } else {
      EXPECT_FALSE(fs::exists(aside)) << err;
    }
    EXPECT_TRUE(fs::is_empty(journal())) << "case left files in the journal";
  }
}

// A record that passes its checks still puts back only what its own writes
// placed: a file placed by the accept and changed since stays as it is.
TEST_F(JournalRecords, APlacedFileChangedSinceIsLeftAndReported) {
  // The order matters: the identity is taken while doc.md holds the accept's text, and the user's
  // text goes in afterwards.
  IntentRecord r = accept_record();
  write("doc.md", "the accept's text\n");
  // The file was absent before the accept, so a recovery that still took it for the accept's would
  // delete it.
  r.originals.push_back(PathOriginal{"doc.md", OriginalKind::Absent, std::nullopt, 0, {}});
  r.operations.push_back(JournaledOperation{JournalOperation::Write, "doc.md", std::nullopt,
                                            sha256_hex("the accept's text\n"), identity_of(root / "doc.md")});
  // The same file, the same size as the accept's text, other bytes.
  const std::string users = std::string("the user's text") + std::string(3, '\n');
  // 15 characters and 3 newlines make 18 bytes, as long as the accept's text, so the size cannot
  // give the change away.
  ASSERT_EQ(users.size(), std::string("the accept's text\n").size());
  write("doc.md", users);
  put(r);
  const auto warnings = recover_interrupted_changes(*state);
  EXPECT_EQ(read_file(root / "doc.md"), users);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("these files could not be put back: doc.md"), std::string::npos) << warnings[0];
}

// A record as the program wrote it before records kept a rename's history
// moves (and an accept's commit mark) still recovers: the versioned files
// below the folder are listed again.
TEST_F(JournalRecords, ARenameRecordOfTheEarlierFormStillRecovers) {
  // The history and the named version are recorded under the old path and the folder is moved
  // afterwards. This is the state of a rename that ended before its records followed.
  write("folder/a.md", "a");
  auto v = create_version(root, "folder/a.md", "a", local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                          std::nullopt);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(add_named_version(root, "folder/a.md", v->version_id, "kept", std::nullopt, std::nullopt).ok());
  fs::rename(root / "folder", root / "moved");
  // Written by hand and not with the serializer, so that no field newer than this form gets in.
  put_text(fmt::format(R"({{"kind": "rename", "owner_pid": 1, "started_at": "{}", "applying": true,
    "old_path": "folder", "new_path": "moved", "is_folder": true}})",
                       format_datetime_z(utc_now())));
  const auto warnings = recover_interrupted_changes(*state);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("were moved to moved"), std::string::npos) << warnings[0];
  EXPECT_TRUE(has_version("moved/a.md", v->version_id));
  // The named version has to follow the file too, once and under the new path.
  const auto named = load_named_versions(root).named_versions;
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].file_path, "moved/a.md");
  EXPECT_TRUE(fs::is_empty(journal()));
}

// A rename killed the instant after it took a store's lock leaves that lock
// unnamed in its record and without an owner. Its records then wait for the
// lock to go stale rather than follow without it: the image cache's keys
// used to stay under the old folder.
TEST_F(JournalRecords, ARenamesRecordsWaitForALockItsKilledProcessLeft) {
  write("folder/a.png", "png");
  // other.png lies outside the renamed folder, so its key must come through unchanged.
  write(".velna.nosync/image_cache/index.json", R"({"entries": {"folder/a.png": {"w": 1}, "other.png": {"w": 2}}})");
  fs::rename(root / "folder", root / "moved");
  put(rename_record("folder", "moved", true));
  // The lock is a folder beside the index. put gets no locks text, so nothing in the journal says
  // whose it is.
  const fs::path lock = root / ".velna.nosync/image_cache/index.json.lock";
  fs::create_directory(lock);

  // First opening: the lock is new and might belong to a running process, so the rename is
  // reported as waiting and its record stays.
  auto warnings = recover_interrupted_changes(*state);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("wait for a lock"), std::string::npos) << warnings[0];
  EXPECT_FALSE(fs::is_empty(journal())) << "the record is kept for the next opening";

  // The lock is made to look 20 seconds old, which the second recovery must treat as stale,
  // finishing the work and removing the lock.
  testing::set_age_seconds(lock, 20);
  warnings = recover_interrupted_changes(*state);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("were moved to moved"), std::string::npos) << warnings[0];
  const std::string images = read_file(root / ".velna.nosync/image_cache/index.json");
  EXPECT_NE(images.find("\"moved/a.png\""), std::string::npos) << images;
  // The opening quote makes this match only a key that starts with the old folder.
  EXPECT_EQ(images.find("\"folder/"), std::string::npos) << images;
  EXPECT_NE(images.find("\"other.png\""), std::string::npos) << images;
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::is_empty(journal()));
}

// What a power cut leaves when a write's data never reached the disk before
// its rename: the placed file (the accept's inode) empty, short, or zeros.
struct CutShort {
  const char* what;
  std::function<std::string(const std::string&)> left;  // what is on disk, from the placed text
};
// The cut keeps 4096 bytes, so the placed texts have to be longer or nothing would be lost. The
// tests use 5000 filler letters and more. The zeros keep the full length, so there only the
// content tells.
const std::vector<CutShort> kCutShort = {
    {"empty", [](const std::string&) { return std::string(); }},
    {"cut short", [](const std::string& text) { return text.substr(0, 4096); }},
    {"zeros", [](const std::string& text) { return std::string(text.size(), '\0'); }},
};

// An accept record whose write of `rel` placed `placed` there, and the file
// left as a power cut leaves it (a new inode, as the rename of the staged
// file gives).
void place_cut_short(JournalRecords& t, IntentRecord& r, const std::string& rel, const std::string& placed,
                     const std::string& left) {
  // Writing beside the target and renaming over it gives the target a new inode, so it differs
  // from the identity kept_file took earlier.
  const fs::path tmp = t.root / (rel + ".placing");
  testing::write_file(tmp, placed);
  fs::rename(tmp, t.root / rel);
  // Taken before the damage: the record holds the full size and the time of placing, while the
  // disk holds less or other bytes.
  EntryIdentity id = identity_of(t.root / rel);
  // Opened for update, which keeps the same inode. Writing a new file and renaming it would make
  // it look like someone else's.
  std::FILE* f = std::fopen((t.root / rel).c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::ftruncate(::fileno(f), 0), 0);
  // For the empty case this writes 0 bytes and expects 0.
  ASSERT_EQ(std::fwrite(left.data(), 1, left.size(), f), left.size());
  // Closing flushes the buffered bytes; before that the recovery could read a different state.
  std::fclose(f);
  r.operations.push_back(JournaledOperation{JournalOperation::Write, rel, std::nullopt, sha256_hex(placed), id});
}

// Before the commit the accept is undone: an edited document whose placed
// text was lost gets its old text back, a created one goes, never an empty
// document left (the rollback used to leave both and report them).
TEST_F(JournalRecords, AnUncommittedAcceptWhosePlacedFilesWereCutShortIsUndone) {
  for (const auto& c : kCutShort) {
    SCOPED_TRACE(c.what);
    const std::string old_text = "the old text of e0\n";
    const std::string new_text = std::string(9000, 'n') + "\nthe accepted text of e0, which never reached the disk\n";
    write("e0.md", old_text);
    // Each round must start without c0.md, as its original says. Removing a missing file is no
    // error.
    fs::remove(root / "c0.md");
    // Once the new text is placed, the store has the only copy of the old one, found by the hash
    // in kept_file.
    ASSERT_TRUE(store_original(root, old_text).ok());
    IntentRecord r = accept_record();
    // Must come before place_cut_short, or the damaged text would be recorded as the original.
    r.originals.push_back(kept_file("e0.md"));
    r.originals.push_back(PathOriginal{"c0.md", OriginalKind::Absent, std::nullopt, 0, {}});
    place_cut_short(*this, r, "e0.md", new_text, c.left(new_text));
    const std::string created = std::string(5000, 'c') + "\ncreated text\n";
    place_cut_short(*this, r, "c0.md", created, c.left(created));
    put(r);
    const auto warnings = recover_interrupted_changes(*state);
    EXPECT_EQ(read_file(root / "e0.md"), old_text);
    EXPECT_FALSE(fs::exists(root / "c0.md"));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("has been undone"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("could not be put back"), std::string::npos) << warnings[0];
    EXPECT_TRUE(fs::is_empty(journal()));
  }
}

// After the commit the accepted text is written again from the version
// store; with no copy of it, the old text comes back rather than nothing.
TEST_F(JournalRecords, ACommittedAcceptWhosePlacedFilesWereCutShortGetsItsTextBack) {
  // Two settings of the copy and three kinds of damage make six rounds in one project.
  for (const bool copy_kept : {true, false}) {
    for (const auto& c : kCutShort) {
      SCOPED_TRACE(fmt::format("{}, copy kept: {}", c.what, copy_kept));
      const std::string old_text = "the old text of e1\n";
      // The text names its round so that each has its own hash. Otherwise the copy stored in a
      // round that keeps one would still be found in a later round that must have none.
      const std::string new_text =
          std::string(6000, 'n') + fmt::format("\nthe accepted text of e1 ({}, {})\n", c.what, copy_kept);
      write("e1.md", old_text);
      ASSERT_TRUE(store_original(root, old_text).ok());
      if (copy_kept) {
        ASSERT_TRUE(store_content(root, compute_content_hash(new_text), new_text).ok());
      }
      IntentRecord r = accept_record();
      // The mark that turns the recovery round: it now tries to complete the accept instead of
      // undoing it.
      r.committed = true;
      r.originals.push_back(kept_file("e1.md"));
      place_cut_short(*this, r, "e1.md", new_text, c.left(new_text));
      put(r);
      const auto warnings = recover_interrupted_changes(*state);
      // Either whole text is acceptable in its own setting, but not the cut one. The old text was
      // stored in both.
      EXPECT_EQ(read_file(root / "e1.md"), copy_kept ? new_text : old_text);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(copy_kept ? "e1.md was left empty or cut short; its accepted text was written again"
                                           : "e1.md was left empty or cut short; no copy of its accepted text"),
                std::string::npos)
          << warnings[0];
      EXPECT_TRUE(fs::is_empty(journal()));
    }
  }
}

// A version index an interrupted accept wrote that is empty or does not
// parse is set aside at the recovery, kept for the user, and the file's
// history goes on (its loads used to fail for good).
TEST_F(JournalRecords, ADamagedIndexAnAcceptWroteIsSetAsideAtTheRecovery) {
  for (const std::string& damaged : {std::string(), std::string("{\"versions\": [cut"), std::string(40, '\0')}) {
    // The lengths 0, 17 and 40 tell the rounds apart in a failure message.
    SCOPED_TRACE(damaged.size());
    write("doc.md", "doc\n");
    // Also removes the copy set aside in the round before, so that its name is free again.
    fs::remove_all(root / ".velna.nosync/versions/doc.md");
    write(".velna.nosync/versions/doc.md/index.json", damaged);
    // Makes sure the damage is real; with an index that still loads the test would prove nothing.
    ASSERT_FALSE(load_version_index(root, "doc.md").ok());
    IntentRecord r = accept_record();
    r.committed = true;
    r.originals.push_back(kept_file("doc.md"));
    // The id is of no version that exists. It only makes doc.md one of the files whose index the
    // accept wrote.
    r.versions.push_back(JournaledVersion{"doc.md", "abcdefg"});
    put(r);
    (void)recover_interrupted_changes(*state);
    // The copy must be byte for byte what was damaged, even when that is empty.
    EXPECT_EQ(read_file(root / ".velna.nosync/versions/doc.md/index.json.damaged"), damaged);
    auto index = load_version_index(root, "doc.md");
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_TRUE(create_version(root, "doc.md", "doc\n", local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                               std::nullopt)
                    .ok());
    // The history starts over with the version just made; the one the record names does not
    // appear.
    EXPECT_EQ(load_version_index(root, "doc.md")->versions.size(), 1u);
    // A sound index is never set aside.
    put(r);
    (void)recover_interrupted_changes(*state);
    EXPECT_EQ(load_version_index(root, "doc.md")->versions.size(), 1u);
    // The second recovery reads the same record, but the index now loads. The copy of the first
    // one is still there, so another would need a new name.
    EXPECT_FALSE(fs::exists(root / ".velna.nosync/versions/doc.md/index.json.damaged-2"));
  }
}

}  // namespace
}  // namespace velna
