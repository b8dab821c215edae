// A large activity feed takes new events by appending them beside it: the
// feed stays readable whole, a torn append loses only its own event, a fold
// cut short repeats none, and renames, removals and saves see every event.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "commands/version_bodies.hpp"
#include "files/project_fixture.hpp"
#include "version_fixture.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// An hour apart from 2024-01-01 on, so that every event's time differs.
VersionClock hour(int n) {
  const DateTime t{testing::at("2024-01-01T00:00:00Z").seconds + 3'600 * n, 0};
  return VersionClock{[t] { return t; }};
}

ActivityEvent event_number(int n, const std::string& file = "a.md") {
  return new_activity_event(ActivityType::VersionCreated, file, "v" + std::to_string(n), std::nullopt,
                            local_user_source(), "Version saved " + std::to_string(n), hour(n));
}

std::vector<std::string> descriptions(const std::vector<ActivityEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.description);
  return out;
}

void append_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

struct LargeFeed : testing::VersionStoreTest {
  static constexpr int kSeeded = 300;  // well past the size at which appending starts
  fs::path feed_file = data / "activity.json";
  fs::path recent_file = data / std::string(kRecentActivityFileName);
  std::vector<std::string> expected;  // newest first

  void SetUp() override {
    ActivityFeed feed;
    for (int n = kSeeded; n >= 1; --n) feed.events.push_back(event_number(n, "notes/" + std::to_string(n) + ".md"));
    ASSERT_TRUE(save_activity_feed(root, feed).ok());
    ASSERT_GE(fs::file_size(feed_file), kAppendFeedBytes);
    expected = descriptions(feed.events);
  }
  void record(int n, const std::string& file = "a.md") {
    ASSERT_TRUE(record_activities(root, {event_number(n, file)}).ok());
    expected.insert(expected.begin(), "Version saved " + std::to_string(n));
  }
  // Records until the recent events are folded into the feed.
  void record_until_folded(int& n, const std::string& file = "a.md") {
    while (!fs::exists(recent_file) || fs::file_size(recent_file) < kFoldRecentBytes) record(n++, file);
    record(n++, file);
    ASSERT_FALSE(fs::exists(recent_file));
  }
  // A fold that wrote the whole feed and was cut before the recent file went.
  void fold_cut_short() {
    FlushGroup unflushed;
    ASSERT_TRUE(save_activity_feed(root, load_activity_feed(root), &unflushed).ok());
    ASSERT_TRUE(flush_all(unflushed).ok());
    ASSERT_TRUE(fs::exists(recent_file));
  }
  // What activity.json alone holds, read as any reader of the file reads it.
  std::vector<std::string> stored_whole() {
    auto feed = deserialize_activity_feed(read_file(feed_file));
    EXPECT_TRUE(feed.ok()) << feed.error();
    return feed.ok() ? descriptions(feed->events) : std::vector<std::string>{};
  }
};

TEST_F(LargeFeed, NewEventsAreAppendedThenFoldedIntoTheFeed) {
  const std::string before = read_file(feed_file);
  record(1'001);
  ASSERT_TRUE(record_activities(root, {event_number(1'002), event_number(1'003)}).ok());
  expected.insert(expected.begin(), {"Version saved 1003", "Version saved 1002"});
  EXPECT_EQ(read_file(feed_file), before);
  EXPECT_EQ(descriptions(load_activity_feed(root).events), expected);

  // Once the recent events pass their bound, the next one folds them all in.
  int n = 1'004;
  while (fs::file_size(recent_file) < kFoldRecentBytes) record(n++);
  EXPECT_EQ(read_file(feed_file), before);
  record(n);
  EXPECT_FALSE(fs::exists(recent_file));
  EXPECT_EQ(stored_whole(), expected);
  EXPECT_EQ(descriptions(load_activity_feed(root).events), expected);
}

TEST_F(LargeFeed, ATornAppendLosesOnlyItsOwnEvent) {
  record(1'001);
  record(1'002);
  const std::string line = json::to_compact(event_number(1'003));
  struct Tear {
    std::string name;
    std::string bytes;  // what a crash left at the end of the file
    bool whole_event;   // the event's text made it all, only its line break did not
  };
  const std::vector<Tear> tears = {
      {"half a line", line.substr(0, line.size() / 2), false},
      {"all but the closing brace", line.substr(0, line.size() - 1), false},
      {"a line without its break", line, true},
      {"zeros where the size grew first", std::string(40, '\0'), false},
      {"zeros and a break", std::string(40, '\0') + "\n", false},
  };
  int n = 2'000;
  for (const auto& tear : tears) {
    append_bytes(recent_file, tear.bytes);
    if (tear.whole_event) expected.insert(expected.begin(), "Version saved 1003");
    // Read whole up to the last complete event...
    EXPECT_EQ(descriptions(load_activity_feed(root).events), expected) << tear.name;
    // ...and the next append is never swallowed by the torn one.
    record(n++);
    EXPECT_EQ(descriptions(load_activity_feed(root).events), expected) << tear.name;
  }
  EXPECT_EQ(stored_whole(), std::vector<std::string>(expected.end() - kSeeded, expected.end()));
}

TEST_F(LargeFeed, AFoldCutShortRepeatsNoEvent) {
  record(1'001);
  record(1'002);
  fold_cut_short();
  EXPECT_EQ(stored_whole(), expected);
  EXPECT_EQ(descriptions(load_activity_feed(root).events), expected);

  // An event of its own that happens to draw an id the feed has is kept.
  ActivityEvent same_id = event_number(1'003);
  same_id.id = load_activity_feed(root).events[5].id;
  ASSERT_TRUE(record_activities(root, {same_id}).ok());
  expected.insert(expected.begin(), "Version saved 1003");
  EXPECT_EQ(descriptions(load_activity_feed(root).events), expected);
}

// A read that asks for the first events answers exactly the front of the
// whole feed: the recent events first, then the stored ones, none twice even
// when a fold cut short left them in both.
TEST_F(LargeFeed, AReadOfTheFirstEventsIsTheFrontOfTheWholeFeed) {
  record(1'001);
  record(1'002);
  fold_cut_short();
  record(1'003);
  record(1'004);
  ASSERT_EQ(descriptions(load_activity_feed(root).events), expected);
  for (const size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, expected.size(), expected.size() + 7}) {
    const auto events = load_activity_feed(root, limit).events;
    const size_t n = std::min(limit, expected.size());
    EXPECT_EQ(descriptions(events), std::vector<std::string>(expected.begin(), expected.begin() + n)) << limit;
  }
}

// The feed read last is kept only while activity.json is the same file: a
// rewrite of it by another process, or by hand in place, is read again.
TEST_F(LargeFeed, AFeedChangedSinceTheLastReadIsReadAgain) {
  record(1'001);
  ASSERT_EQ(descriptions(load_activity_feed(root, 3).events), std::vector<std::string>(expected.begin(), expected.begin() + 3));

  // Another process writes the feed whole (a new file takes its name).
  ActivityFeed other;
  for (int n = 20; n >= 1; --n) other.events.push_back(event_number(5'000 + n));
  ASSERT_TRUE(save_activity_feed(root, other).ok());
  EXPECT_EQ(descriptions(load_activity_feed(root).events), descriptions(other.events));

  // Rewritten in place, as an editor may, one event fewer.
  other.events.pop_back();
  std::ofstream(feed_file, std::ios::binary | std::ios::trunc) << serialize_activity_feed_pretty(other);
  EXPECT_EQ(descriptions(load_activity_feed(root).events), descriptions(other.events));

  // And gone: no event is answered from an earlier read.
  fs::remove(feed_file);
  EXPECT_TRUE(load_activity_feed(root).events.empty());
}

// A fold after the first keeps the feed this process wrote and adds only the
// new events' text; the file must still be exactly what writing the whole
// feed gives, and a feed another writer put there since is never folded into
// as if it were the kept one.
TEST_F(LargeFeed, FoldsStoreTheFeedAsAWholeWriteWould) {
  int n = 1'001;
  const auto fold = [&] {
    record_until_folded(n);
    const std::string bytes = read_file(feed_file);
    auto feed = deserialize_activity_feed(bytes);
    ASSERT_TRUE(feed.ok()) << feed.error();
    EXPECT_EQ(descriptions(feed->events), expected);
    EXPECT_EQ(serialize_activity_feed_pretty(*feed), bytes);
    EXPECT_EQ(descriptions(load_activity_feed(root).events), expected);
  };
  fold();  // the first loads the feed whole
  fold();
  // A rename writes the feed whole; the next fold keeps that.
  ASSERT_GT(*rename_activity_path(root, "notes/7.md", "notes/seven.md"), 0u);
  EXPECT_EQ(load_activity_feed(root).events[expected.size() - 7].file_path, "notes/seven.md");
  fold();
  // The recent events in both files after a fold cut short are stored once.
  record(n++);
  fold_cut_short();
  fold();

  // Another writer's feed: the next fold holds its events, none of ours.
  ActivityFeed other;
  for (int k = 400; k >= 1; --k) other.events.push_back(event_number(5'000 + k));
  ASSERT_TRUE(save_activity_feed(root, other).ok());
  expected = descriptions(other.events);
  fold();
  fold();
}

// Two processes record into one long feed at once, each folding it several
// times: appends and folds of the two never cut into each other, a fold by
// one keeps what the other appended, every event is stored once, and the
// file stays exactly what a whole write gives.
TEST_F(LargeFeed, TwoProcessesFoldingAtOnceLoseNoEvent) {
  constexpr int kEach = 700;  // well past two folds each
  std::vector<pid_t> children;
  for (const int base : {10'000, 20'000}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = base; n < base + kEach; ++n) {
        if (!record_activities(root, {event_number(n)}).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto events = descriptions(load_activity_feed(root).events);
  ASSERT_EQ(events.size(), expected.size() + 2 * kEach);
  for (const int base : {10'000, 20'000}) {
    std::vector<std::string> own;  // newest first, as the feed holds them
    for (const auto& d : events) {
      const int n = std::stoi(d.substr(d.rfind(' ') + 1));
      if (n >= base && n < base + kEach) own.push_back(d);
    }
    ASSERT_EQ(own.size(), size_t{kEach});
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(own[i], "Version saved " + std::to_string(base + kEach - 1 - i));
  }
  EXPECT_EQ(std::vector<std::string>(events.end() - kSeeded, events.end()), expected);
  const std::string bytes = read_file(feed_file);
  auto stored = deserialize_activity_feed(bytes);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(serialize_activity_feed_pretty(*stored), bytes);
}

// A rename asks the feed this process keeps whether any event names the
// path, and loads nothing when none does; every event that does is carried,
// in whichever part of the kept feed it is, or in the recent file.
TEST_F(LargeFeed, RenamesFindEveryEventTheKeptFeedHolds) {
  int n = 1'001;
  record_until_folded(n);  // written whole: kept from here on
  record(n++, "front.md");
  record_until_folded(n);  // "front.md" is in the part the fold added
  const auto feed_before = fs::last_write_time(feed_file);
  EXPECT_EQ(*rename_activity_path(root, "never.md", "moved/never.md"), 0u);
  EXPECT_EQ(fs::last_write_time(feed_file), feed_before);
  EXPECT_EQ(*rename_activity_path(root, "notes/12.md", "moved/12.md"), 1u);  // the oldest part
  EXPECT_EQ(*rename_activity_path(root, "front.md", "moved/front.md"), 1u);
  record(n++, "recent.md");
  EXPECT_EQ(*rename_activity_path(root, "recent.md", "moved/recent.md"), 1u);

  std::map<std::string, int> named;
  for (const auto& e : load_activity_feed(root).events) {
    if (e.file_path) ++named[*e.file_path];
  }
  for (const std::string old : {"front.md", "recent.md", "notes/12.md"}) EXPECT_EQ(named.count(old), 0u) << old;
  for (const std::string moved : {"moved/front.md", "moved/recent.md", "moved/12.md"}) {
    EXPECT_EQ(named[moved], 1) << moved;
  }
}

TEST_F(LargeFeed, RenamesAndRemovalsReachAppendedEvents) {
  record(1'001, "a.md");
  record(1'002, "other.md");
  record(1'003, "a.md");
  EXPECT_EQ(*rename_activity_path(root, "a.md", "b.md"), 2u);
  EXPECT_FALSE(fs::exists(recent_file));  // written whole, so folded
  auto events = load_activity_feed(root).events;
  EXPECT_EQ(events[0].file_path, "b.md");
  EXPECT_EQ(events[1].file_path, "other.md");
  EXPECT_EQ(events[2].file_path, "b.md");

  record(1'004);
  ASSERT_TRUE(remove_activities(root, {load_activity_feed(root).events[0].id, events[1].id}).ok());
  expected.erase(expected.begin(), expected.begin() + 1);
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(descriptions(load_activity_feed(root).events), expected);
  EXPECT_EQ(stored_whole(), expected);
}

// A save through the command body: the version and its event, which names it.
struct SavingWithHistory : testing::ProjectFixture {};

TEST_F(SavingWithHistory, ASaveRecordsItsVersionAndItsEvent) {
  for (const bool large : {false, true}) {
    if (large) {
      ActivityFeed feed;
      for (int n = 300; n >= 1; --n) feed.events.push_back(event_number(n));
      ASSERT_TRUE(save_activity_feed(root, feed).ok());
    }
    write("notes/a.md", large ? "second text" : "first text");
    auto version = create_file_version(*state, "notes/a.md", "direct_edit", std::nullopt);
    ASSERT_TRUE(version.ok()) << version.error();
    const auto event = load_activity_feed(root).events.front();
    EXPECT_EQ(event.version_id, version->version_id);
    EXPECT_EQ(event.file_path, "notes/a.md");
    EXPECT_EQ(event.description, "Version saved");
    EXPECT_EQ(load_version_index(root, "notes/a.md")->versions.front(), *version);
    EXPECT_EQ(*read_version_content(root, "notes/a.md", version->version_id), large ? "second text" : "first text");
    EXPECT_EQ(fs::exists(root / ".velna.nosync" / std::string(kRecentActivityFileName)), large);
  }
}

// Saves in a row put their record in front of the index they last wrote: the
// text is what writing the whole index gives, and a change that another
// writer made meanwhile is kept.
struct SavingInARow : testing::VersionStoreTest {};

TEST_F(SavingInARow, TheIndexStaysWholeAndOthersChangesAreKept) {
  const std::string hashed = "Розділ/" + std::string(60, 'x') + "_Довідник_користувача_з_налаштування.md";
  for (const std::string& path : {std::string("notes/a.md"), hashed}) {
    auto save = [&](const std::string& text) {
      auto v = create_version(root, path, text, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                              std::nullopt);
      EXPECT_TRUE(v.ok()) << v.error();
      return v.ok() ? v->version_id : std::string();
    };
    auto dir = open_project_dir(root);
    ASSERT_TRUE(dir.ok());
    const fs::path index_file = root / (*version_dir_rel(path) + "/index.json");
    auto as_written_whole = [&] {
      auto index = load_version_index(root, path);
      EXPECT_TRUE(index.ok());
      return version_index_to_save(*dir, path, *index)->contents;
    };

    std::vector<std::string> ids;
    for (int n = 0; n < 4; ++n) ids.insert(ids.begin(), save("text " + std::to_string(n)));
    EXPECT_EQ(read_file(index_file), as_written_whole()) << path;

    // Another writer takes out a record, then gives another one a description.
    ASSERT_TRUE(*delete_version(root, path, ids[1]));
    ids.erase(ids.begin() + 1);
    ids.insert(ids.begin(), save("text 4"));
    ASSERT_TRUE(set_version_description(root, path, ids[2], "kept").ok());
    ids.insert(ids.begin(), save("text 5"));
    ids.insert(ids.begin(), save("text 6"));

    const auto versions = load_version_index(root, path)->versions;
    ASSERT_EQ(versions.size(), ids.size()) << path;
    for (size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].version_id, ids[i]);
    // Each save's parent is the newest record it found (the oldest kept ones
    // still name the record taken out).
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(versions[i].parent_version, ids[i + 1]);
    EXPECT_EQ(versions[4].description, "kept");
    EXPECT_EQ(*read_version_content(root, path, ids[0]), "text 6");
    EXPECT_EQ(read_file(index_file), as_written_whole()) << path;
  }
}

}  // namespace
}  // namespace velna
