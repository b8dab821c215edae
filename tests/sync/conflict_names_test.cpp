// The conflict-copy names of each sync client, read back into their note,
// and names close to them that are a person's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sync/conflict_names.hpp"

namespace velna {
namespace {

// A file name and the first reading expected of it. With a null original the other fields are not
// looked at; an empty device or time means that the name carries none.
struct NameCase {
  const char* name;
  const char* original;  // nullptr: no reading at all
  const char* client;
  std::optional<std::string> device;
  std::optional<std::string> time;
  bool weak;
};

const NameCase kCases[] = {
    // Syncthing
    {"Note.sync-conflict-20261218-101010-ABCDEFG.md", "Note.md", "syncthing", "ABCDEFG", "2026-12-18T10:10:10", false},
    {"Note.sync-conflict-20261218-101010.md", "Note.md", "syncthing", std::nullopt, "2026-12-18T10:10:10", false},
    {"a.b.sync-conflict-20260101-000000-2345672.txt", "a.b.txt", "syncthing", "2345672", "2026-01-01T00:00:00", false},
    {"README.sync-conflict-20261218-235959-ZZZZZZZ", "README", "syncthing", "ZZZZZZZ", "2026-12-18T23:59:59", false},
    // Dropbox
    {"Note (Ann's conflicted copy 2026-12-18).md", "Note.md", "dropbox", "Ann", "2026-12-18", false},
    {"Note (Ann\xE2\x80\x99s conflicted copy 2026-12-18).md", "Note.md", "dropbox", "Ann", "2026-12-18", false},
    {"My Note (LAPTOP-1's conflicted copy 2026-12-18 (2)).md", "My Note.md", "dropbox", "LAPTOP-1", "2026-12-18", false},
    // Nextcloud and ownCloud
    {"Note (conflicted copy 2026-12-18 101010).md", "Note.md", "nextcloud", std::nullopt, "2026-12-18T10:10:10", false},
    {"Note (conflicted copy ann 2026-12-18 101010).md", "Note.md", "nextcloud", "ann", "2026-12-18T10:10:10", false},
    {"Note_conflict-20261218-101010.md", "Note.md", "owncloud", std::nullopt, "2026-12-18T10:10:10", false},
    // OneDrive and numbered copies: weak, decided by the scan
    {"Note-LAPTOP.md", "Note.md", "onedrive", "LAPTOP", std::nullopt, true},
    {"Note-DESKTOP-1A2B3C4.md", "Note.md", "onedrive", "DESKTOP-1A2B3C4", std::nullopt, true},
    {"my-note-LAPTOP.md", "my-note.md", "onedrive", "LAPTOP", std::nullopt, true},
    {"Note 2.md", "Note.md", "numbered", std::nullopt, std::nullopt, true},
    {"Note (1).md", "Note.md", "numbered", std::nullopt, std::nullopt, true},
    // Near misses: a person's own names
    {"Note.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note.sync-conflict-2026121-101010-ABCDEFG.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note.sync-conflict-20261318-101010-ABCDEFG.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note.sync-conflict-20261218-251010-ABCDEFG.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note.sync-conflict-20261218-101010-abcdefg.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note.sync-conflict-20261218-101010-ABCDEF1.md", nullptr, "", std::nullopt, std::nullopt, false},
    {".sync-conflict-20261218-101010-ABCDEFG.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note (Ann's copy 2026-12-18).md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note (Ann's conflicted copy 2026-13-18).md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note (conflicted copy).md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note (conflicted copy 2026-12-18 1010).md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note_conflict-2026-12-18.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note-laptop.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note-2.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note-A.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note-THISNAMEISTOOLONG.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note 0.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note 1.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note 100.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note (0).md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Note (draft).md", nullptr, "", std::nullopt, std::nullopt, false},
    {"2.md", nullptr, "", std::nullopt, std::nullopt, false},
    {"Chapter 12 notes.md", nullptr, "", std::nullopt, std::nullopt, false},
};

// Every row goes through both functions, the detailed readings and the yes-or-no check for strong
// names, so the two cannot drift apart unnoticed.
TEST(ConflictNames, EachClientsNameReadsBackIntoItsNote) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto readings = conflict_name_readings(c.name);
    if (!c.original) {
      // The message is built only if the check fails, so front() is not called on an empty list.
      EXPECT_TRUE(readings.empty()) << "read as a copy of " << readings.front().original;
      EXPECT_FALSE(is_strong_conflict_name(c.name));
      continue;
    }
    // Stops the test here because front() below needs at least one reading.
    ASSERT_FALSE(readings.empty());
    // A name can have several readings, and the table describes the first. For
    // Note-DESKTOP-1A2B3C4.md that is the one with the longest device name, which leaves Note.md.
    const auto& r = readings.front();
    EXPECT_EQ(r.original, c.original);
    EXPECT_EQ(sync_client_name(r.client), c.client);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(r.time, c.time);
    EXPECT_EQ(r.weak, c.weak);
    // A name with a reading is strong exactly when that first reading is not weak; a name without
    // one is not strong either, as checked above.
    EXPECT_EQ(is_strong_conflict_name(c.name), !c.weak);
  }
}

TEST(ConflictNames, AComputerNameWithHyphensGivesOneReadingPerSplit) {
  // The scan takes the first reading whose note is there.
  const auto readings = conflict_name_readings("Plan-DESKTOP-X1.md");
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].original, "Plan.md");
  EXPECT_EQ(readings[1].original, "Plan-DESKTOP.md");
  EXPECT_EQ(readings[1].device, "X1");
}

}  // namespace
}  // namespace velna
