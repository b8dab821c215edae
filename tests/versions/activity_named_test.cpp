// The activity feed and named versions: order, carry-over on rename, and
// stores that cannot be read are never written over.
#include <gtest/gtest.h>

#include "version_fixture.hpp"
#include "versions/activity_feed.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::VersionStoreTest;

// Counts the copies set aside for one store by name prefix: "activity.json.corrupt.x" counts for
// activity.json, the store file itself does not. The folder must exist, since this iterator throws
// when it cannot open it.
size_t corrupt_copies(const fs::path& dir, const std::string& name) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(name + ".corrupt.");
  return n;
}

TEST_F(VersionStoreTest, TheFeedGrowsAtTheFrontAndFollowsRenames) {
  EXPECT_TRUE(load_activity_feed(root).events.empty());
  const VersionSource user = local_user_source();
  ASSERT_TRUE(record_version_created(root, "a.md", "1a2b3c4", user, "Version saved").ok());
  ASSERT_TRUE(record_file_restored(root, "notes/a.md", "1a2b3c4", "9999999", user).ok());
  ASSERT_TRUE(record_named_version_created(root, "a.md", "1a2b3c4", "Final", user).ok());
  ASSERT_TRUE(record_proposal_accepted(root, "p1", "Edit things", VersionSourceAi{"x", "Claude"}).ok());
  ASSERT_TRUE(record_version_created(root, "a.md.bak", "", user, "").ok());

  // The newest comes first, so the five records read backwards: the a.md.bak version is events[0],
  // the proposal events[1] and the first a.md version events[4].
  const auto events = load_activity_feed(root).events;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].activity_type, ActivityType::ProposalAccepted);
  EXPECT_EQ(events[1].file_path, std::nullopt);
  EXPECT_EQ(events[1].proposal_id, "p1");
  EXPECT_EQ(events[2].description, "Created named version 'Final' for a.md");
  EXPECT_EQ(events[3].description, "Restored notes/a.md to version 1a2b3c4");
  EXPECT_EQ(events[3].version_id, "9999999");
  const std::string stored = read_file(data / "activity.json");
  // Absent values are written as null, not left out. The search is for exact text, so key order,
  // line breaks and the six-space indent all count.
  EXPECT_NE(stored.find("\"file_path\": null,\n      \"version_id\": null,\n      \"proposal_id\": \"p1\""),
            std::string::npos);

  // Only whole paths match: the first version and the named version move, while notes/a.md,
  // a.md.bak and the proposal without a path stay.
  EXPECT_EQ(*rename_activity_path(root, "a.md", "b.md"), 2u);
  EXPECT_EQ(*rename_activity_path(root, "zzz.md", "b.md"), 0u);
  const auto renamed = load_activity_feed(root).events;
  EXPECT_EQ(renamed[0].file_path, "a.md.bak");
  EXPECT_EQ(renamed[2].file_path, "b.md");
  EXPECT_EQ(renamed[4].file_path, "b.md");
}

// An unreadable file is left alone and not written over; a corrupt one is
// copied aside first and then started afresh.
TEST_F(VersionStoreTest, DamagedFeedsAndNamedVersionsAreNeverLost) {
  struct Store {
    std::string name;
    std::function<bool()> change;
  };
  // The rename has no record of a.md to change, yet it must still report a store it cannot read.
  const std::vector<Store> stores = {
      {"activity.json", [&] { return record_version_created(root, "a.md", "v", local_user_source(), "d").ok(); }},
      {"named_versions.json", [&] { return rename_named_versions_path(root, "a.md", "b.md").ok(); }},
  };
  for (const auto& store : stores) {
    // A folder in the file's place cannot be read, nor copied aside.
    fs::create_directories(data / store.name / "inside");
    EXPECT_FALSE(store.change()) << store.name;
    // The folder is not empty, so finding its content intact shows that the failed change neither
    // removed nor replaced it.
    EXPECT_TRUE(fs::exists(data / store.name / "inside"));
    EXPECT_EQ(corrupt_copies(data, store.name), 0u);
    fs::remove_all(data / store.name);

    // This parses as JSON but has the wrong shape for both stores, so one text serves both: an
    // event with little more than a numeric id, and a number in place of the named versions.
    testing::put(data / store.name, "{\"events\": [{\"id\": 1}], \"named_versions\": 3}");
    EXPECT_TRUE(store.change()) << store.name;
    EXPECT_EQ(corrupt_copies(data, store.name), 1u);
  }
  // Only the event recorded after the fresh start is left; the bad entry with id 1 is not carried
  // over.
  EXPECT_EQ(load_activity_feed(root).events.size(), 1u);
}

TEST_F(VersionStoreTest, NamedVersionsKeepNamesUniquePerFile) {
  ASSERT_TRUE(save_version_index(root, "a.md", FileVersionIndex{{testing::version_at("aaaaaaa", "2024-01-01T00:00:00Z")}, std::nullopt}).ok());
  FileVersionIndex b{{testing::version_at("bbbbbbb", "2024-01-01T00:00:00Z")}, std::nullopt};
  b.versions[0].file_path = "b.md";
  ASSERT_TRUE(save_version_index(root, "b.md", b).ok());
  EXPECT_EQ(add_named_version(root, "a.md", "zzzzzzz", "Final", {}, {}).error(), "Version not found: zzzzzzz");
  // The id exists, but only under a.md: it is looked up in the history of the file that was asked
  // for.
  EXPECT_EQ(add_named_version(root, "none.md", "aaaaaaa", "Final", {}, {}).error(), "Version not found: aaaaaaa");
  EXPECT_FALSE(fs::exists(data / "named_versions.json"));

  auto first = add_named_version(root, "a.md", "aaaaaaa", "Final", "lbl", std::nullopt);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->color, std::nullopt);
  EXPECT_EQ(add_named_version(root, "a.md", "aaaaaaa", "Final", "other", "red").error(),
            "Named version 'Final' already exists for file 'a.md'");
  // Names compare with case, so "final" may stand beside "Final", and another file may use "Final"
  // again.
  auto second = add_named_version(root, "a.md", "aaaaaaa", "final", std::nullopt, std::nullopt);
  auto other_file = add_named_version(root, "b.md", "bbbbbbb", "Final", std::nullopt, std::nullopt);
  ASSERT_TRUE(second.ok() && other_file.ok());
  EXPECT_EQ(load_named_versions(root).named_versions.front(), *other_file);

  EXPECT_EQ(edit_named_version(root, second->id, "Final", "red").error(),
            "Named version 'Final' already exists for this file");
  EXPECT_EQ(edit_named_version(root, first->id, "Final", std::nullopt)->name, "Final");
  // nullopt leaves the name alone, while an empty string is stored as the colour and not read as
  // "no change".
  auto recoloured = edit_named_version(root, second->id, std::nullopt, "");
  EXPECT_EQ(recoloured->color, "");
  EXPECT_EQ(recoloured->name, "final");
  EXPECT_EQ(edit_named_version(root, "nope", "x", std::nullopt).error(), "Named version not found: nope");

  EXPECT_EQ(*rename_named_versions_path(root, "a.md", "c.md"), 2u);
  EXPECT_EQ(*remove_named_version(root, first->id), true);
  // Removing an absent id is not an error; the result says whether something was removed.
  EXPECT_EQ(*remove_named_version(root, first->id), false);
  const auto left = load_named_versions(root).named_versions;
  ASSERT_EQ(left.size(), 2u);
  // The b.md entry was added last and so stays at index 0; the surviving "final" follows it under
  // its new path.
  EXPECT_EQ(left[1].file_path, "c.md");
}

}  // namespace
}  // namespace velna
