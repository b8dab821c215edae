// Recording versions and editing single records.
#include "versions/version_recording.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "version_fixture.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::fixed_clock;
using testing::VersionStoreTest;

// Exercises the version store end to end: versions are written through the recording calls, then
// read back from the index and the content store to check what reached the disk. An index holds a
// file's records newest first, each naming its parent and the hash of its text, while the text
// itself lives in a blob shared by equal contents. The fixture supplies the project folders, and
// clocks are passed in where a test compares exact timestamps. Blobs are counted through their
// hashes, so sharing shows up as a count lower than the number of records.
size_t blob_count(const fs::path& root) { return list_content_hashes(root)->size(); }

TEST_F(VersionStoreTest, EveryCallAddsARecordAndEqualTextsShareABlob) {
  const VersionSource ai = VersionSourceAi{"p-author", "Claude"};
  auto first = create_version(root, "notes/a.md", "one\r\n", local_user_source(), VersionTrigger::SessionEnd,
                              std::nullopt, std::nullopt, fixed_clock("2024-06-20T10:00:00Z"));
  ASSERT_TRUE(first.ok()) << first.error();
  // No clock is passed here, so the order of the two records is judged by the parent link and not
  // by time. The text differs from the first only in its line ending, and the equal hashes below
  // hold because "\r\n" is stored as "\n".
  auto second = create_version(root, "notes/a.md", "one\n", ai, VersionTrigger::FileCreated, "d", "p1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->parent_version, std::nullopt);
  EXPECT_EQ(second->parent_version, first->version_id);
  EXPECT_EQ(first->content_hash, second->content_hash);
  EXPECT_EQ(first->timestamp, testing::at("2024-06-20T10:00:00Z"));
  EXPECT_EQ(blob_count(root), 1u);
  EXPECT_EQ(*read_version_content(root, "notes/a.md", first->version_id), "one\n");
  EXPECT_EQ(first->version_id.size(), 7u);
  EXPECT_EQ(first->version_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // No trigger is passed: a version recorded with its before text comes out as ProposalAccepted.
  // The before text "one\n" already has a blob from the first two calls, so only "two\n" is new
  // and the count goes from 1 to 2.
  auto with_before = create_version_with_before(root, "notes/a.md", "one\n", "two\n", ai, "edit", "p2");
  ASSERT_TRUE(with_before.ok());
  EXPECT_EQ(with_before->trigger, VersionTrigger::ProposalAccepted);
  EXPECT_EQ(with_before->before_content_hash, first->content_hash);
  EXPECT_EQ(with_before->proposal_id, "p2");
  EXPECT_EQ(blob_count(root), 2u);

  // Reloading from disk proves that the returned records are the stored ones. Index 0 is the
  // newest, so the first record made sits at 2.
  const auto index = *load_version_index(root, "notes/a.md");
  ASSERT_EQ(index.versions.size(), 3u);
  EXPECT_EQ(index.versions[0], *with_before);
  EXPECT_EQ(index.versions[2], *first);
}

TEST_F(VersionStoreTest, AnIdAlreadyInTheHistoryIsDrawnAgain) {
  std::vector<FileVersion> versions{testing::version_at("1111111", "2024-01-01T00:00:00Z"),
                                    testing::version_at("2222222", "2024-01-01T00:00:00Z")};
  // The first three draws are all taken, one of them twice, so the loop must go on past repeated
  // collisions. The fourth draw, 3333333, is free and ends it, which leaves next at 4.
  std::vector<std::string> draws = {"1111111", "2222222", "1111111", "3333333"};
  size_t next = 0;
  EXPECT_EQ(unused_version_id(versions, [&] { return draws[next++]; }), "3333333");
  EXPECT_EQ(next, 4u);
}

TEST_F(VersionStoreTest, EditingAndDeletingRecords) {
  FileVersionIndex index;
  // The same id is put in twice on purpose, with a different record between, because editing and
  // deleting treat duplicates differently. Saving the index directly bypasses the id choice that
  // would avoid this.
  index.versions = {testing::version_at("dup0001", "2024-01-03T00:00:00Z"),
                    testing::version_at("keep001", "2024-01-02T00:00:00Z"),
                    testing::version_at("dup0001", "2024-01-01T00:00:00Z")};
  index.versions[2].description = "old";
  ASSERT_TRUE(save_version_index(root, "a.md", index).ok());
  const fs::path file = data / "versions/a.md/index.json";

  // With a duplicated id the edit reaches only the first match, which is the newest record
  // (January 3). The oldest one keeps "old".
  auto described = set_version_description(root, "a.md", "dup0001", "newer only");
  ASSERT_TRUE(described.ok());
  EXPECT_EQ(described->timestamp, testing::at("2024-01-03T00:00:00Z"));
  EXPECT_EQ(load_version_index(root, "a.md")->versions[2].description, "old");
  EXPECT_EQ(set_version_description(root, "a.md", "dup0001", std::nullopt)->description, std::nullopt);
  EXPECT_EQ(set_version_description(root, "a.md", "missing", "x").error(), "Version not found: missing");
  EXPECT_EQ(read_version_content(root, "a.md", "missing").error(), "Version not found: missing");
  // The record keep001 exists but no blob was ever stored for its hash, so the lookup gets past
  // the index and fails at the content store. The message therefore names the hash, not the
  // version id.
  EXPECT_EQ(read_version_content(root, "a.md", "keep001").error(), "Content not found for hash: " + std::string(64, 'a'));

  // An unknown id is not an error for delete_version: it answers false, and the index file must
  // keep exactly the same bytes.
  const std::string before = testing::read_file(file);
  EXPECT_EQ(*delete_version(root, "a.md", "missing"), false);
  EXPECT_EQ(testing::read_file(file), before);
  // Unlike the description edit, deletion takes out every record with the id, so both dup0001
  // entries go and one record of three is left.
  EXPECT_EQ(*delete_version(root, "a.md", "dup0001"), true);
  const auto left = load_version_index(root, "a.md")->versions;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].version_id, "keep001");
}

// A batch over many files is recorded file by file side by side. Each file's
// records come out newest first, chained to the one before (an older history
// included), stamped in batch order whatever file they belong to; every text
// is kept once; a path the store refuses and an index that cannot be read
// fail only their own file, and the first of those errors is answered.
TEST_F(VersionStoreTest, ABatchOverManyFilesIsRecordedWhole) {
  // Each round uses its own project folder, so histories and blob counts of the first round cannot
  // leak into the second. All checks are the same for both, since passing a flush group may change
  // when data is flushed but not what is recorded.
  for (const bool with_group : {false, true}) {
    SCOPED_TRACE(with_group ? "flushed later" : "flushed at once");
    const fs::path project = base.mkdir(with_group ? "grouped" : "direct");
    const auto file = [](int i) { return "notes/f" + std::to_string(i) + ".md"; };
    // Files 0, 5, 10 and so on get the same text for the same entry, which makes different files
    // compete for one blob. The others get a text of their own, such as "text 7/0".
    const auto text = [](int i, int entry) {
      return i % 5 == 0 ? "shared text " + std::to_string(entry) : "text " + std::to_string(i) + "/" + std::to_string(entry);
    };
    auto older = create_version(project, file(7), "older text", local_user_source(), VersionTrigger::SessionEnd,
                                std::nullopt, std::nullopt, fixed_clock("2024-01-01T00:00:00Z"));
    ASSERT_TRUE(older.ok()) << older.error();
    const std::string broken = "zz/broken.md";
    const fs::path broken_index = project / versions_dir_rel() / folder_key(broken) / "index.json";
    testing::put(broken_index, "{ not an index");

    // First entries of every file, then second ones for every third file, so
    // that a file's entries are not next to each other in the batch.
    std::vector<NewVersion> batch;
    const auto add = [&](const std::string& path, int i, int entry) {
      NewVersion v{path, "", std::nullopt, text(i, entry), VersionTrigger::SessionEnd, "d" + std::to_string(entry),
                   std::nullopt};
      // Every fourth file also carries a before text, with only two distinct values: "before 0"
      // for files 0, 8, 16 and "before 4" for 4, 12, 20. The trigger stays SessionEnd in the
      // request, yet the record is expected to say ProposalAccepted.
      if (i % 4 == 0) {
        v.before_text = "before " + std::to_string(i % 8);
        v.proposal_id = "p1";
      }
      batch.push_back(std::move(v));
    };
    constexpr int kFiles = 40;
    // This gives 40 first entries at places 0 to 39, the two failing ones at 40 and 41, and 14
    // second entries from 42 on, 56 in all. File 3, for example, holds places 3 and 43.
    for (int i = 0; i < kFiles; ++i) add(file(i), i, 0);
    add("..", 1, 0);
    add(broken, 2, 0);
    for (int i = 0; i < kFiles; i += 3) add(file(i), i, 1);
    std::vector<std::string> paths;
    for (const auto& v : batch) paths.push_back(v.file_path);
    // The ids are chosen for the whole batch before anything is recorded, one per path and in the
    // same order, so ids[k] belongs to batch[k]. The paths that will fail are included to keep the
    // places aligned.
    const std::vector<std::string> ids = choose_version_ids(project, paths);
    for (size_t k = 0; k < batch.size(); ++k) batch[k].version_id = ids[k];

    int64_t ticks = 0;
    // Each call moves the clock on by one second, so the entry at place k must be stamped
    // 1'700'000'000 + k. That holds only if stamps are drawn in batch order, not in the order in
    // which the files happen to be worked on.
    const VersionClock counting{[&] { return DateTime{1'700'000'000 + ticks++, 0}; }};
    FlushGroup later;
    const Status recorded = record_versions(project, batch, local_user_source(), with_group ? &later : nullptr, counting);
    if (with_group) {
      ASSERT_TRUE(flush_all(later).ok());
    }
    ASSERT_FALSE(recorded.ok());
    // Both bad entries fail, but ".." at place 40 comes before the broken index at 41, so its
    // message is the one returned. The entries that failed still use up a stamp.
    EXPECT_EQ(recorded.error(), "Invalid file path: ..");
    EXPECT_EQ(ticks, static_cast<int64_t>(batch.size())) << "one stamp per entry";
    EXPECT_EQ(testing::read_file(broken_index), "{ not an index");

    // Each valid file's entries, oldest first, with their place in the batch.
    std::map<std::string, std::vector<size_t>> entries;
    std::set<std::string> texts = {"older text"};
    for (size_t k = 0; k < batch.size(); ++k) {
      if (batch[k].file_path == ".." || batch[k].file_path == broken) continue;
      entries[batch[k].file_path].push_back(k);
      texts.insert(batch[k].text);
      if (batch[k].before_text) texts.insert(*batch[k].before_text);
    }
    ASSERT_EQ(entries.size(), static_cast<size_t>(kFiles));
    for (const auto& [path, places] : entries) {
      SCOPED_TRACE(path);
      auto index = load_version_index(project, path);
      ASSERT_TRUE(index.ok()) << index.error();
      // Only file 7 had a record before the batch. Its one new record must name that older record
      // as its parent.
      const size_t had = path == file(7) ? 1 : 0;
      ASSERT_EQ(index->versions.size(), places.size() + had);
      for (size_t r = 0; r < places.size(); ++r) {
        // Places run oldest first and records newest first, so the index is mirrored. For file 3
        // with places 3 and 43, record 0 is place 43 and record 1 is place 3.
        const NewVersion& v = batch[places[places.size() - 1 - r]];  // newest first
        const FileVersion& record = index->versions[r];
        EXPECT_EQ(record.version_id, v.version_id);
        EXPECT_EQ(record.timestamp, (DateTime{1'700'000'000 + static_cast<int64_t>(places[places.size() - 1 - r]), 0}));
        EXPECT_EQ(record.content_hash, compute_content_hash(v.text));
        EXPECT_EQ(record.before_content_hash,
                  v.before_text ? std::optional<std::string>(compute_content_hash(*v.before_text)) : std::nullopt);
        EXPECT_EQ(record.trigger, v.before_text ? VersionTrigger::ProposalAccepted : VersionTrigger::SessionEnd);
        EXPECT_EQ(record.description, v.description);
        auto content = read_version_content(project, path, record.version_id);
        EXPECT_TRUE(content.ok() && *content == v.text);
        const std::optional<std::string> parent =
            r + 1 < index->versions.size() ? std::optional<std::string>(index->versions[r + 1].version_id) : std::nullopt;
        EXPECT_EQ(record.parent_version, parent);
      }
      if (had) {
        EXPECT_EQ(index->versions.back(), *older);
      }
    }
    // Every text once: the shared ones and the before texts are one blob each.
    EXPECT_EQ(blob_count(project), texts.size());
    for (const std::string& t : texts) {
      auto kept = read_content(project, compute_content_hash(t));
      EXPECT_TRUE(kept.ok() && *kept == t) << t;
    }
  }
}

}  // namespace
}  // namespace velna
