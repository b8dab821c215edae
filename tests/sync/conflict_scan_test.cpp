// Finding conflict copies in a real project folder: strong names beside
// their note, weak ones only with the history's word.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/documents.hpp"
#include "support/temp_dir.hpp"
#include "sync/conflict_scan.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A project folder inside a temp folder. base must stay declared before root: members are set up
// in that order, and root is made inside base.
struct ScanProject {
  TempDir base;
  fs::path root = base.mkdir("notes");
  void put(const std::string& rel, std::string_view text) const {
    fs::create_directories((root / rel).parent_path());
    testing::write_file(root / rel, text);
  }
  // Adds a text to the note's history. It is separate from put, so the kept text can differ from
  // the one on disk, as a test of descent needs.
  void keep(const std::string& rel, std::string_view text) const {
    // A failed ASSERT leaves only this helper, not the test that called it.
    auto v = create_version(root, rel, text, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                            std::nullopt);
    ASSERT_TRUE(v.ok()) << v.error();
  }
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const auto& c : find_sync_conflicts(root)) out.push_back(c.copy + " -> " + c.note);
    // Sorted so that the expected lists do not depend on the order in which the scan meets the
    // files.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Even a strong name needs its note in the same folder: the copy of Plan.md at the top is not
// matched with sub/Plan.md, and the copy of Old.md has no note at all. Of the five copies two
// remain.
TEST(ConflictScan, StrongNamesCountBesideTheirNoteOnly) {
  ScanProject p;
  p.put("Note.md", "mine\n");
  p.put("Note.sync-conflict-20261218-101010-ABCDEFG.md", "theirs\n");
  p.put("sub/Plan.md", "plan\n");
  p.put("sub/Plan (Ann's conflicted copy 2026-12-18).md", "plan b\n");
  p.put("sub/Old (conflicted copy 2026-12-18 101010).md", "no note beside it\n");
  p.put("Plan (conflicted copy 2026-12-18 101010).md", "its note is in sub/, not here\n");
  p.put(".hidden/Note.sync-conflict-20261218-101010-ABCDEFG.md", "hidden folders are not walked\n");
  EXPECT_EQ(p.copies(), (std::vector<std::string>{"Note.sync-conflict-20261218-101010-ABCDEFG.md -> Note.md",
                                                  "sub/Plan (Ann's conflicted copy 2026-12-18).md -> sub/Plan.md"}));
  const auto all = find_sync_conflicts(p.root);
  const auto st = std::find_if(all.begin(), all.end(), [](const SyncConflict& c) { return c.client == "syncthing"; });
  ASSERT_NE(st, all.end());
  EXPECT_EQ(st->device, "ABCDEFG");
  EXPECT_EQ(st->time, "2026-12-18T10:10:10");
}

// The same files are scanned before and after the history is written, so the history alone makes
// the difference.
TEST(ConflictScan, NumberedAndDeviceNamesNeedTheHistory) {
  ScanProject p;
  const std::string common = "one\ntwo\nthree\nfour\n";
  p.put("Trip.md", "one\ntwo\nthree\nfour\nfive\n");
  p.put("Trip 2.md", "one\ntwo, changed\nthree\nfour\n");
  p.put("Draft.md", "a draft\n");
  p.put("Draft 2.md", "the second draft, a note of its own\n");
  p.put("Plan.md", "alpha\nbeta\n");
  p.put("Plan-V2.md", "gamma\n");
  // Only Trip.md has a history, and both its texts descend from it.
  EXPECT_EQ(p.copies(), std::vector<std::string>{});
  // Trip.md on disk adds "five" to this text, and Trip 2.md changes only its second line, so both
  // descend from it. Draft.md and Plan.md get a history as well, which shows that a kept text is
  // not enough: Draft 2.md and Plan-V2.md share no line with theirs.
  p.keep("Trip.md", common);
  p.keep("Draft.md", "a draft\n");
  p.keep("Plan.md", "alpha\nbeta\n");
  EXPECT_EQ(p.copies(), std::vector<std::string>{"Trip 2.md -> Trip.md"});
  EXPECT_TRUE(is_sync_conflict_copy(p.root, "Trip 2.md"));
  EXPECT_FALSE(is_sync_conflict_copy(p.root, "Draft 2.md"));
  EXPECT_FALSE(is_sync_conflict_copy(p.root, "Plan-V2.md"));
  EXPECT_FALSE(is_sync_conflict_copy(p.root, "Trip.md"));
}

// Looking up one copy by its path follows the same rule as the full scan. Once the note is
// removed, the copy is still on disk but no longer counts as a conflict.
TEST(ConflictScan, FindsOneCopyAgainFromTheDisk) {
  ScanProject p;
  p.put("a/Note.md", "x\n");
  p.put("a/Note.sync-conflict-20261218-101010-ABCDEFG.md", "y\n");
  auto found = find_sync_conflict(p.root, "a/Note.sync-conflict-20261218-101010-ABCDEFG.md");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->note, "a/Note.md");
  fs::remove(p.root / "a/Note.md");
  EXPECT_FALSE(find_sync_conflict(p.root, "a/Note.sync-conflict-20261218-101010-ABCDEFG.md").has_value());
}

}  // namespace
}  // namespace velna
