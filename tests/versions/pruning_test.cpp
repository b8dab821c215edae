// Thinning by age windows, the per-file cap, named versions, the orphan
// sweep, the storage limit and the statistics.
#include "versions/version_pruning.hpp"
#include "versions/version_pruning_job.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <limits>

#include "version_fixture.hpp"
#include "platform/flush_group.hpp"
#include "support/background.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::version_at;
using testing::VersionStoreTest;

VersionPruningSettings defaults() { return VersionPruningSettings{}; }

// The local time zone must play no part: the machine's clock is set far from UTC.
struct FarFromUtc : ::testing::Environment {
  void SetUp() override {
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
  }
};
const auto* const kFarFromUtc = ::testing::AddGlobalTestEnvironment(new FarFromUtc);

// The worked example: A..G newest first, now 2024-06-20T12:00Z.
std::vector<FileVersion> example() {
  return {version_at("A", "2024-06-20T11:00:00Z"), version_at("B", "2024-06-19T20:00:00Z"),
          version_at("C", "2024-06-18T15:00:00Z"), version_at("D", "2024-06-18T09:00:00Z"),
          version_at("E", "2024-06-11T09:00:00Z"), version_at("F", "2024-06-10T09:00:00Z"),
          version_at("G", "2024-05-01T09:00:00Z")};
}
const DateTime kNow = at("2024-06-20T12:00:00Z");

using Ids = std::vector<std::string>;

TEST(Thinning, TheWindowsAndTheCap) {
  EXPECT_EQ(versions_to_thin(example(), defaults(), {}, kNow), (Ids{"D", "F", "G"}));
  auto capped = defaults();
  capped.max_versions_per_file = 2;
  EXPECT_EQ(versions_to_thin(example(), capped, {}, kNow), (Ids{"D", "F", "G", "E", "C"}));

  // 31 hours old, on B's day and week: B already stands for both.
  auto extra = example();
  extra.insert(extra.begin() + 2, version_at("X", "2024-06-19T05:00:00Z"));
  EXPECT_EQ(versions_to_thin(extra, defaults(), {}, kNow), (Ids{"X", "D", "F", "G"}));

  // A named G survives everything; a proposal's G survives the windows but is the cap's first pick.
  EXPECT_EQ(versions_to_thin(example(), capped, {"G"}, kNow), (Ids{"D", "F", "E", "C"}));
  auto proposal = example();
  proposal[6].trigger = VersionTrigger::ProposalAccepted;
  proposal[6].proposal_id = "p";
  EXPECT_EQ(versions_to_thin(proposal, defaults(), {}, kNow), (Ids{"D", "F"}));
  EXPECT_EQ(versions_to_thin(proposal, capped, {}, kNow), (Ids{"D", "F", "G", "E", "C"}));
  for (const bool with_id : {true, false}) {  // half a proposal marking protects nothing
    auto half = example();
    half[6].proposal_id = with_id ? std::optional<std::string>("p") : std::nullopt;
    half[6].trigger = with_id ? VersionTrigger::DirectEdit : VersionTrigger::ProposalAccepted;
    EXPECT_EQ(versions_to_thin(half, defaults(), {}, kNow), (Ids{"D", "F", "G"}));
  }

  auto none = defaults();
  none.max_versions_per_file = 0;
  EXPECT_EQ(versions_to_thin(example(), none, {"E"}, kNow), (Ids{"D", "F", "G", "C", "B"}));
}

TEST(Thinning, EdgesOfTheWindows) {
  // Older version at exactly 24h on the same UTC day as the newest: not recent, day taken, week taken.
  const DateTime now = at("2024-06-20T23:00:00Z");
  auto pair = [](std::string_view newest, std::string_view older) {
    return std::vector<FileVersion>{version_at("N", newest), version_at("O", older)};
  };
  EXPECT_EQ(versions_to_thin(pair("2024-06-20T22:00:00Z", "2024-06-19T23:01:00Z"), defaults(), {}, now), Ids{});
  EXPECT_EQ(versions_to_thin(pair("2024-06-20T22:00:00Z", "2024-06-19T23:00:00Z"), defaults(), {}, now), Ids{})
      << "not recent, but the first of 2024-06-19";
  EXPECT_EQ(versions_to_thin(pair("2024-06-20T22:00:00Z", "2024-06-19T22:59:59.999Z"), defaults(), {}, now), Ids{});
  auto recent_only = defaults();
  recent_only.daily_retention_days = 0;
  recent_only.weekly_retention_weeks = 0;
  EXPECT_EQ(versions_to_thin(pair("2024-06-20T22:00:00Z", "2024-06-19T23:00:00Z"), recent_only, {}, now), Ids{"O"});
  EXPECT_EQ(versions_to_thin(pair("2024-06-20T22:00:00Z", "2024-06-19T23:00:00.5Z"), recent_only, {}, now), Ids{});
  EXPECT_EQ(versions_to_thin(pair("2024-06-20T22:00:00Z", "2030-01-01T00:00:00Z"), recent_only, {}, now), Ids{});

  // 23:30 and 00:30 UTC are two days whatever the local clock says (kept),
  // two times of one UTC day are one (the older goes).
  const DateTime later = at("2024-06-23T12:00:00Z");
  EXPECT_EQ(versions_to_thin(pair("2024-06-21T00:30:00Z", "2024-06-20T23:30:00Z"), defaults(), {}, later), Ids{});
  EXPECT_EQ(versions_to_thin(pair("2024-06-20T23:50:00Z", "2024-06-20T00:10:00Z"), defaults(), {}, later), Ids{"O"});
}

TEST(Thinning, IsoWeeksCrossTheYearBoundary) {
  // 2024-12-30 (Mon) .. 2025-01-05 (Sun) is ISO week 1 of 2025; 2024-12-29 is week 52 of 2024.
  const DateTime now = at("2025-01-20T12:00:00Z");
  auto weekly = defaults();  // older than 7 days, inside 4 weeks: one per ISO week
  const std::vector<FileVersion> versions = {
      version_at("N", "2025-01-20T11:00:00Z"), version_at("W1b", "2025-01-05T10:00:00Z"),
      version_at("W1a", "2024-12-30T10:00:00Z"), version_at("W52", "2024-12-29T10:00:00Z"),
      version_at("W52b", "2024-12-23T13:00:00Z")};
  EXPECT_EQ(versions_to_thin(versions, weekly, {}, now), (Ids{"W1a", "W52b"}));
}

TEST(Thinning, FarOffTimestampsDoNotOverflow) {
  auto wide = defaults();
  wide.recent_hours = std::numeric_limits<std::uint32_t>::max();
  wide.weekly_retention_weeks = std::numeric_limits<std::uint32_t>::max();
  const std::vector<FileVersion> versions = {version_at("N", "9999-12-31T23:59:59.999999999Z"),
                                             version_at("O", "0001-01-01T00:00:00Z")};
  EXPECT_EQ(versions_to_thin(versions, defaults(), {}, at("9999-12-31T23:59:59Z")), Ids{"O"});
  EXPECT_EQ(versions_to_thin(versions, defaults(), {}, at("0001-01-01T00:00:01Z")), Ids{});  // both ahead: recent
  EXPECT_EQ(versions_to_thin(versions, wide, {}, at("9999-12-31T23:59:59Z")), Ids{});
}

TEST(Thinning, StorageLimitSaturates) {
  EXPECT_EQ(storage_limit_bytes(100), 104'857'600u);
  EXPECT_EQ(storage_limit_bytes(0), 0u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(storage_limit_bytes(max / 1'048'576), (max / 1'048'576) * 1'048'576);
  EXPECT_EQ(storage_limit_bytes(max / 1'048'576 + 1), max);
  EXPECT_EQ(storage_limit_bytes(max), max);
}

// Records the texts as versions of a file at the given times.
void record(const fs::path& root, const std::string& path, const std::vector<std::pair<std::string, std::string>>& at_text) {
  for (const auto& [when, text] : at_text) {
    ASSERT_TRUE(create_version(root, path, text, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                               std::nullopt, testing::fixed_clock(when))
                    .ok());
  }
}

TEST_F(VersionStoreTest, PruningSweepsOnlyBlobsNoVersionNames) {
  record(root, "a.md", {{"2024-05-01T09:00:00Z", "old a"}, {"2024-06-20T11:00:00Z", "new a"}});
  ASSERT_TRUE(create_version_with_before(root, "b.md", "before b", "after b", local_user_source(), std::nullopt, "p",
                                         testing::fixed_clock("2024-05-01T09:00:00Z"))
                  .ok());
  record(root, "b.md", {{"2024-06-20T11:30:00Z", "after b"}});
  const std::string stray = compute_content_hash("stray");
  ASSERT_TRUE(store_content(root, stray, "stray").ok());
  testing::put(data / "content/not-a-hash.md", "kept");

  auto result = prune_all_versions(root, defaults(), testing::fixed_clock("2024-06-20T12:00:00Z"));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->versions_deleted, 1u);  // old a; b's proposal version stays
  EXPECT_EQ(result->versions_remaining, 3u);
  EXPECT_EQ(result->content_files_deleted, 2u);  // "old a" and "stray"
  EXPECT_EQ(result->bytes_freed, 10u);
  EXPECT_EQ(result->warning, std::nullopt);
  EXPECT_TRUE(fs::exists(root / *content_file_rel(compute_content_hash("before b"))));
  EXPECT_TRUE(fs::exists(data / "content/not-a-hash.md"));

  const auto stats = compute_version_stats(root);
  EXPECT_EQ(stats->total_versions, 3u);
  EXPECT_EQ(stats->unique_content_files, 4u);  // new a, before b, after b, not-a-hash
  EXPECT_EQ(stats->files_with_history, 2u);
  EXPECT_EQ(stats->named_versions_count, 0u);
}

// The sweep must see every index before it deletes anything.
TEST_F(VersionStoreTest, TheSweepDeletesNothingWhenAnyIndexIsUnreadable) {
  record(root, "a.md", {{"2024-06-20T11:00:00Z", "a text"}});
  // An index in a folder whose name decodes to no path still counts.
  const std::string hidden = compute_content_hash("hidden text");
  ASSERT_TRUE(store_content(root, hidden, "hidden text").ok());
  FileVersionIndex odd{{version_at("ooooooo", "2024-06-20T11:00:00Z", hidden)}, std::nullopt};
  ASSERT_TRUE(save_version_index(root, "placeholder", odd).ok());
  fs::rename(data / "versions/placeholder", data / "versions/%FF");
  const std::string stray = compute_content_hash("stray");
  ASSERT_TRUE(store_content(root, stray, "stray").ok());

  auto swept = remove_orphan_content(root);
  ASSERT_TRUE(swept.ok()) << swept.error();
  EXPECT_EQ(swept->first, 1u);
  EXPECT_TRUE(fs::exists(root / *content_file_rel(hidden)));

  ASSERT_TRUE(store_content(root, stray, "stray").ok());
  testing::put(data / "versions/broken.md/index.json", "{ not json");
  EXPECT_FALSE(remove_orphan_content(root).ok());
  EXPECT_FALSE(prune_all_versions(root, defaults()).ok());
  EXPECT_FALSE(compute_version_stats(root).ok());
  EXPECT_TRUE(fs::exists(root / *content_file_rel(stray)));
  EXPECT_TRUE(fs::exists(root / *content_file_rel(compute_content_hash("a text"))));
}

TEST_F(VersionStoreTest, TheStorageLimitRunsOneHarsherPass) {
  const std::string big(1'048'576, 'x');
  auto limit = defaults();
  limit.max_total_size_mb = 1;
  const auto clock = testing::fixed_clock("2024-06-20T23:00:00Z");
  // 22 hours old: recent under the normal windows, not under the halved ones.
  record(root, "a.md", {{"2024-06-20T01:00:00Z", big}});
  auto at_limit = enforce_version_storage_limit(root, limit, clock);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->versions_deleted, 0u);
  EXPECT_EQ(load_version_index(root, "a.md")->versions.size(), 1u);

  record(root, "a.md", {{"2024-06-20T22:00:00Z", "small"}});  // one blob more: over the limit
  auto over = enforce_version_storage_limit(root, limit, clock);
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->versions_deleted, 1u);
  EXPECT_EQ(over->content_files_deleted, 1u);
  EXPECT_EQ(over->warning, std::nullopt);
  EXPECT_EQ(*content_store_size(root), 5u);

  record(root, "b.md", {{"2024-06-20T22:59:00Z", big + "y"}});
  auto still = enforce_version_storage_limit(root, limit, clock);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->warning, "Storage still exceeds limit after pruning: 1 MB > 1 MB");
}

TEST_F(VersionStoreTest, NamedVersionsAreNeverThinned) {
  record(root, "a.md", {{"2024-01-01T09:00:00Z", "old"}, {"2024-06-20T11:00:00Z", "new"}});
  const auto oldest = load_version_index(root, "a.md")->versions.back();
  ASSERT_TRUE(add_named_version(root, "a.md", oldest.version_id, "Keep", std::nullopt, std::nullopt).ok());
  auto none = defaults();
  none.max_versions_per_file = 0;
  auto result = prune_file_versions(root, "a.md", none, testing::fixed_clock("2024-06-20T12:00:00Z"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->versions_deleted, 0u);
  EXPECT_EQ(load_version_index(root, "a.md")->versions.size(), 2u);
  EXPECT_EQ(compute_version_stats(root)->named_versions_count, 1u);
}

// After a change a small store is pruned whole before the answer; a large one
// has the histories the change touched thinned at once and the rest, with
// the orphan blobs, by a background job right after.
TEST_F(VersionStoreTest, AfterAChangeASmallStoreIsPrunedWholeALargeOneTouchedFirst) {
  const auto clock = testing::fixed_clock("2024-06-20T12:00:00Z");
  auto count = [&](const std::string& file) { return load_version_index(root, file)->versions.size(); };
  auto kept = [&](const std::string& text) { return fs::exists(root / *content_file_rel(compute_content_hash(text))); };
  auto two_versions = [&](const std::string& file) {
    record(root, file, {{"2024-05-01T09:00:00Z", "old " + file}, {"2024-06-20T11:00:00Z", "new " + file}});
  };
  two_versions("a.md");
  two_versions("b.md");
  auto off = defaults();
  off.enabled = false;
  prune_versions_after_change(root, off, {"a.md"}, clock);
  EXPECT_EQ(count("a.md"), 2u);

  prune_versions_after_change(root, defaults(), {"a.md"}, clock);
  EXPECT_EQ(count("a.md"), 1u);
  EXPECT_EQ(count("b.md"), 1u) << "a small store is pruned whole before the answer";
  EXPECT_FALSE(kept("old b.md"));

  for (int i = 0; i < 256; ++i) two_versions("many/n" + std::to_string(i) + ".md");
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  prune_versions_after_change(root, defaults(), {"many/n0.md", "many/n0.md", "absent.md"}, clock);
  EXPECT_EQ(count("many/n0.md"), 1u);
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(60)));  // the whole pass runs off this thread
  EXPECT_EQ(count("many/n255.md"), 1u);
  EXPECT_FALSE(kept("old many/n255.md"));
  EXPECT_TRUE(kept("new many/n255.md"));
}

// Few files with long histories make a large store too: a whole pass before
// the answer would read every version and look at every blob. The touched
// history is thinned at once; the rest waits for the background pass, which
// cannot run while this thread holds the store.
TEST_F(VersionStoreTest, FewFilesWithLongHistoriesArePrunedWholeInTheBackground) {
  const auto clock = testing::fixed_clock("2024-06-20T12:00:00Z");
  auto count = [&](const std::string& file) { return load_version_index(root, file)->versions.size(); };
  // 500 versions each, all of the last day: only the cap of 50 thins them.
  for (const std::string file : {"a.md", "b.md", "c.md"}) {
    std::vector<NewVersion> batch;
    for (int i = 0; i < 500; ++i) {
      batch.push_back(NewVersion{file, "v" + std::to_string(i), std::nullopt, file + " text " + std::to_string(i),
                                 VersionTrigger::SessionEnd, std::nullopt, std::nullopt});
    }
    FlushGroup unflushed;
    ASSERT_TRUE(record_versions(root, batch, local_user_source(), &unflushed, clock).ok());
  }
  const auto folders = list_version_dirs(root);
  ASSERT_TRUE(folders.ok());
  std::uint64_t index_bytes = 0;
  for (const auto& folder : *folders) {
    index_bytes += fs::file_size(root / versions_dir_rel() / folder / kVersionIndexFileName);
  }
  ASSERT_GT(index_bytes, kSmallVersionStoreIndexBytes) << "the histories are meant to be long";

  {
    auto held = lock_version_store(root);
    ASSERT_TRUE(held.ok());
    prune_versions_after_change(root, defaults(), {"a.md"}, clock);
    EXPECT_EQ(count("a.md"), 50u) << "the touched history is thinned before the answer";
    EXPECT_EQ(count("b.md"), 500u) << "the whole pass runs off this thread";
  }
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(count("b.md"), 50u);
  EXPECT_EQ(count("c.md"), 50u);
}

// A store of 2,000 version folders, one version each, written without
// flushing: only what the pass does with them is checked.
std::vector<std::string> large_store(const fs::path& root) {
  std::vector<NewVersion> batch;
  for (int i = 0; i < 2000; ++i) {
    batch.push_back(NewVersion{"n/" + std::to_string(i) + ".md", "v1", std::nullopt, "note " + std::to_string(i),
                               VersionTrigger::SessionEnd, std::nullopt, std::nullopt});
  }
  FlushGroup unflushed;
  EXPECT_TRUE(record_versions(root, batch, local_user_source(), &unflushed));
  auto files = list_versioned_files(root);
  EXPECT_TRUE(files.ok() && files->size() == 2000u);
  return files.ok() ? *files : std::vector<std::string>{};
}

// Blocks until the whole pass started on `pass` has read the first index it
// reads (seen as that file's closing); the pass goes on in the background.
void wait_until_the_pass_has_read_one(const fs::path& root, std::thread& pass, std::function<void()> run) {
  const auto folders = list_version_dirs(root);
  ASSERT_TRUE(folders.ok() && !folders->empty());
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const fs::path first_folder = root / versions_dir_rel() / folders->front();
  ASSERT_GE(::inotify_add_watch(watch, first_folder.c_str(), IN_CLOSE_NOWRITE), 0);
  pass = std::thread(std::move(run));
  alignas(inotify_event) char events[4096];
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
}

// A whole pass over a large store steps aside for a thread that waits to
// record versions. What that thread records in a folder the pass has already
// read, also with a blob the store held unreferenced, must survive the sweep
// at the pass's end.
TEST_F(VersionStoreTest, VersionsRecordedWhileAWholePassStepsAsideKeepTheirBlobs) {
  const auto files = large_store(root);
  ASSERT_FALSE(files.empty());
  const std::string read_first = files.front();
  const auto kept = [&](const std::string& text) {
    return fs::exists(root / *content_file_rel(compute_content_hash(text)));
  };
  // Whether the recording lands while the pass still runs is up to the
  // scheduler: on busy cores the pass may end first. Rounds on the same
  // store go on until one did, a few at most; every round is checked.
  constexpr int kRounds = 6;
  int during_pass = 0;
  for (int round = 0; round < kRounds && during_pass == 0 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    const std::string back = "came back " + std::to_string(round), fresh = "new words " + std::to_string(round);
    ASSERT_TRUE(store_content(root, compute_content_hash(back), back).ok());
    ASSERT_TRUE(store_content(root, compute_content_hash("stray"), "stray").ok());

    std::atomic<bool> pass_done{false};
    std::thread pass;
    wait_until_the_pass_has_read_one(root, pass, [&] {
      EXPECT_TRUE(prune_all_versions(root, defaults()).ok());
      pass_done = true;
    });
    ASSERT_TRUE(create_version(root, read_first, back, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                               std::nullopt)
                    .ok());
    ASSERT_TRUE(create_version(root, read_first, fresh, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                               std::nullopt)
                    .ok());
    if (!pass_done) ++during_pass;
    pass.join();

    EXPECT_TRUE(kept(back));
    EXPECT_TRUE(kept(fresh));
    EXPECT_FALSE(kept("stray"));
    EXPECT_EQ(load_version_index(root, read_first)->versions.size(), 3u + 2u * round);
  }
  EXPECT_GT(during_pass, 0) << "no round recorded while the pass ran";
}

// A version named while a whole pass runs is never thinned by it, even in a
// folder the pass reaches after the name was given.
TEST_F(VersionStoreTest, AVersionNamedWhileAWholePassRunsIsKept) {
  const auto files = large_store(root);
  ASSERT_FALSE(files.empty());
  // Last in the pass's order: an old version the windows would thin, under a newer one.
  const std::string read_last = files.back();
  record(root, read_last, {{"2024-05-01T09:00:00Z", "old"}, {"2024-05-02T09:00:00Z", "newer"}});
  const std::string old_id = load_version_index(root, read_last)->versions.at(1).version_id;

  std::thread pass;
  wait_until_the_pass_has_read_one(root, pass, [&] { EXPECT_TRUE(prune_all_versions(root, defaults()).ok()); });
  ASSERT_TRUE(add_named_version(root, read_last, old_id, "keep", std::nullopt, std::nullopt).ok());
  pass.join();

  const auto index = load_version_index(root, read_last);
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(std::any_of(index->versions.begin(), index->versions.end(),
                          [&](const FileVersion& v) { return v.version_id == old_id; }))
      << "the named version was thinned";
}

}  // namespace
}  // namespace velna
