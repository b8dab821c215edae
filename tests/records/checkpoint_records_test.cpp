// Checkpoint summaries, checkpoint files, the checkpoint index, the restore
// log and the checkpoint replies: exact text written and the forms read back.
#include <gtest/gtest.h>

#include "support/read_errors.hpp"

#include "records/checkpoint_records.hpp"

namespace velna {
namespace {

// Seconds since the Unix epoch, in UTC: 1735689600 for the start of 2025, plus 86400 for one day,
// plus 11045 for 03:04:05. The expected texts below spell out the same instant, so changing this
// number means changing them too.
constexpr std::int64_t k2025_01_02_03_04_05 = 1735787045;

// Builds a sample whose whole second is fixed, so two samples can differ in time only by their
// nanoseconds. That part decides whether the written time has a fraction: 120'000'000 gives ".120"
// and 0 gives none.
Checkpoint summary(std::string id, std::uint32_t nanos, CheckpointTrigger trigger,
                   std::optional<std::string> description, std::uint64_t files) {
  // The braces fill the members by position, so this depends on the order in which Checkpoint
  // declares them. The two by-value texts are moved in, as they are not needed again here.
  return Checkpoint{std::move(id), DateTime{k2025_01_02_03_04_05, nanos}, trigger,
                    std::move(description), files};
}

using velna::testing::ReadErrorCase;

// Writes each sample in both layouts, compares the text byte for byte, then reads both layouts
// back and compares the records. The write half catches changed key names, order or spacing; the
// read half catches members lost on the way in.
TEST(CheckpointRecords, CheckpointGoldenBothWays) {
  // No description: the expected texts leave the key out altogether rather than writing null. A
  // file count of zero, in the next sample, is still written.
  const Checkpoint without = summary("a1b2c3d", 120'000'000, CheckpointTrigger::PreAccept, std::nullopt, 3);
  const Checkpoint with = summary("0f0f0f0", 0, CheckpointTrigger::Manual, "Initial project checkpoint", 0);
  struct Case {
    Checkpoint value;
    const char* compact;
    const char* pretty;
  };
  const std::vector<Case> cases = {
      {without, R"({"id":"a1b2c3d","timestamp":"2025-01-02T03:04:05.120Z","trigger":"pre_accept","file_count":3})",
       "{\n  \"id\": \"a1b2c3d\",\n  \"timestamp\": \"2025-01-02T03:04:05.120Z\",\n"
       "  \"trigger\": \"pre_accept\",\n  \"file_count\": 3\n}"},
      {with,
       R"({"id":"0f0f0f0","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","description":"Initial project checkpoint","file_count":0})",
       "{\n  \"id\": \"0f0f0f0\",\n  \"timestamp\": \"2025-01-02T03:04:05Z\",\n  \"trigger\": \"manual\",\n"
       "  \"description\": \"Initial project checkpoint\",\n  \"file_count\": 0\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_checkpoint(c.value), c.compact);
    EXPECT_EQ(serialize_checkpoint_pretty(c.value), c.pretty);
    // One reader serves both layouts, so whitespace between tokens must not matter to it.
    for (const char* text : {c.compact, c.pretty}) {
      auto back = deserialize_checkpoint(text);
      // ASSERT rather than EXPECT, because the next line dereferences the result and a failed read
      // holds no record.
      ASSERT_TRUE(back.ok()) << text << ": " << back.error();
      EXPECT_EQ(*back, c.value);
    }
  }
  // The list is expected to be the compact records joined by bare commas inside brackets, so the
  // element texts from the table can be reused as they are.
  EXPECT_EQ(serialize_checkpoint_list({without, with}),
            std::string("[") + cases[0].compact + "," + cases[1].compact + "]");
  EXPECT_EQ(serialize_checkpoint_list({}), "[]");
}

// Four spellings of one record, each compared with the same expected value. They cover a null
// description and a missing one, keys in another order, an unknown key "x" that is skipped, a
// trigger given as a one-key map, and the array form. The times differ in form as well: 05:04:05
// at +02:00 is 03:04:05 UTC, and a lower-case "t" and "z" with a zero fraction name the same
// instant.
TEST(CheckpointRecords, AcceptedFormsOfACheckpoint) {
  const Checkpoint expected = summary("c", 0, CheckpointTrigger::Manual, std::nullopt, 2);
  for (const char* text : {
           R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","description":null,"file_count":2})",
           R"({"file_count":2,"trigger":{"manual":null},"timestamp":"2025-01-02T05:04:05+02:00","id":"c","x":[]})",
           R"({"id":"c","timestamp":"2025-01-02t03:04:05.000z","trigger":"manual","file_count":2})",
           R"(["c","2025-01-02T03:04:05Z","manual",null,2])",
       }) {
    auto r = deserialize_checkpoint(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
  // The map form of an enum value is its name as the one key with null as the value. It is
  // accepted on input, but the writer checked below produces the plain string, so reading and
  // writing back can change the spelling.
  auto trigger = deserialize_checkpoint_trigger(R"({"pre_accept": null})");
  ASSERT_TRUE(trigger.ok()) << trigger.error();
  EXPECT_EQ(*trigger, CheckpointTrigger::PreAccept);
  EXPECT_EQ(serialize_checkpoint_trigger(CheckpointTrigger::PreAccept), "\"pre_accept\"");
}

// Pins the whole message, position included, so a change in where the reader stops shows up as a
// failure. A missing member is reported at the closing brace: {"trigger":"manual"} is 20
// characters long, hence column 20. A bad value is reported at its last character: -1 fills
// columns 78 and 79, hence column 79.
TEST(CheckpointRecords, CheckpointReadFailures) {
  // With several members missing, the message names the first in record order: the text holding
  // just a trigger lacks the id, the timestamp and the count, and is reported for the id. A
  // negative count is an "invalid value", while a fraction is an "invalid type". A repeated key is
  // refused at the end of its second occurrence rather than overriding the first.
  velna::testing::expect_read_errors(deserialize_checkpoint, {
      {R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":"manual"})",
       "missing field `file_count` at line 1 column 64"},
      {R"({"trigger":"manual"})", "missing field `id` at line 1 column 20"},
      {R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","file_count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 79"},
      {R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","file_count":2.5})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 80"},
      {R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":"Manual","file_count":1})",
       "unknown variant `Manual`, expected `manual` or `pre_accept` at line 1 column 63"},
      {R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":1,"file_count":1})",
       "expected value at line 1 column 56"},
      {R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":{"manual":true},"file_count":1})",
       "invalid type: boolean `true`, expected unit at line 1 column 69"},
      {R"({"id":"c","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","file_count":1,"id":"d"})",
       "duplicate field `id` at line 1 column 83"},
      {R"({"id":"c","timestamp":"yesterday","trigger":"manual","file_count":1})",
       "input contains invalid characters at line 1 column 33"},
      // the array form needs the description, null for none
      {R"(["c","2025-01-02T03:04:05Z","manual",2])",
       "invalid type: integer `2`, expected a string at line 1 column 38"},
      {R"(["c","2025-01-02T03:04:05Z","manual",null])",
       "invalid length 4, expected struct Checkpoint with 5 elements at line 1 column 42"},
      {R"("c")", "invalid type: string \"c\", expected struct Checkpoint at line 1 column 3"},
  });
}

// The full checkpoint, with file contents in place of the count. It covers escaping inside values,
// non-ASCII paths, empty contents and an empty set of files.
TEST(CheckpointRecords, CheckpointDataGoldenBothWays) {
  // The states are given with notes/a.md first, yet both expected texts start with the other path,
  // so the output does not follow the order of this initializer. One file has empty contents,
  // which must come back as an entry with an empty text and not vanish.
  const CheckpointData data{"a1b2c3d", DateTime{k2025_01_02_03_04_05, 0}, CheckpointTrigger::Manual,
                            "Before \"big\" edit",
                            {{"notes/a.md", "# A\n\ttab\n"}, {"b\xC3\xA9.md", ""}}};
  const char* compact =
      R"({"id":"a1b2c3d","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","description":"Before \"big\" edit",)"
      R"("file_states":{"b)" "\xC3\xA9" R"(.md":"","notes/a.md":"# A\n\ttab\n"}})";
  // Ordinary literals here, so two levels of escaping meet: \n is a line break of the layout,
  // while \\n is the JSON escape for a line break within a file's contents.
  const char* pretty =
      "{\n  \"id\": \"a1b2c3d\",\n  \"timestamp\": \"2025-01-02T03:04:05Z\",\n  \"trigger\": \"manual\",\n"
      "  \"description\": \"Before \\\"big\\\" edit\",\n  \"file_states\": {\n"
      "    \"b\xC3\xA9.md\": \"\",\n    \"notes/a.md\": \"# A\\n\\ttab\\n\"\n  }\n}";
  EXPECT_EQ(serialize_checkpoint_data(data), compact);
  EXPECT_EQ(serialize_checkpoint_data_pretty(data), pretty);
  for (const char* text : {compact, pretty}) {
    auto back = deserialize_checkpoint_data(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, data);
  }

  // An empty map stays on the line of its key as {} instead of opening an indented block, and the
  // missing description again leaves no key behind.
  const CheckpointData empty{"e", DateTime{k2025_01_02_03_04_05, 0}, CheckpointTrigger::PreAccept,
                             std::nullopt, {}};
  EXPECT_EQ(serialize_checkpoint_data_pretty(empty),
            "{\n  \"id\": \"e\",\n  \"timestamp\": \"2025-01-02T03:04:05Z\",\n  \"trigger\": \"pre_accept\",\n"
            "  \"file_states\": {}\n}");
  auto read_empty = deserialize_checkpoint_data(
      R"({"id":"e","timestamp":"2025-01-02T03:04:05Z","trigger":"pre_accept","file_states":{}})");
  ASSERT_TRUE(read_empty.ok()) << read_empty.error();
  EXPECT_EQ(*read_empty, empty);
  // A missing checkpoint as a whole is written as null, unlike a missing description inside one,
  // which is left out.
  EXPECT_EQ(serialize_optional_checkpoint_data(std::nullopt), "null");

  // file_states has no default: {} is accepted above, but leaving the key out is an error. The
  // array form needs it as well, so four elements are reported as too few even though the
  // description's null is present.
  velna::testing::expect_read_errors(deserialize_checkpoint_data, {
      {R"({"id":"e","timestamp":"2025-01-02T03:04:05Z","trigger":"pre_accept"})",
       "missing field `file_states` at line 1 column 68"},
      {R"({"id":"e","timestamp":"2025-01-02T03:04:05Z","trigger":"manual","file_states":{"a.md":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 87"},
      {R"(["e","2025-01-02T03:04:05Z","manual",null])",
       "invalid length 4, expected struct CheckpointData with 5 elements at line 1 column 42"},
  });
}

TEST(CheckpointRecords, CheckpointIndexGoldenAndDefaults) {
  // The first entry has the earlier time, by half a second, and still comes first in the text: the
  // writer keeps the list's order and does not sort by time.
  const CheckpointIndex index{
      {summary("new", 0, CheckpointTrigger::PreAccept, std::nullopt, 1),
       summary("old", 500'000'000, CheckpointTrigger::Manual, "first", 4)},
      "new"};
  const char* pretty = R"({
  "checkpoints": [
    {
      "id": "new",
      "timestamp": "2025-01-02T03:04:05Z",
      "trigger": "pre_accept",
      "file_count": 1
    },
    {
      "id": "old",
      "timestamp": "2025-01-02T03:04:05.500Z",
      "trigger": "manual",
      "description": "first",
      "file_count": 4
    }
  ],
  "baseline_checkpoint_id": "new"
})";
  EXPECT_EQ(serialize_checkpoint_index_pretty(index), pretty);
  auto back = deserialize_checkpoint_index(pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, index);

  // Without a baseline the key is written with null, whereas a checkpoint's missing description
  // drops its key. The two kinds of optional member must not be given the same treatment.
  const char* empty_pretty = "{\n  \"checkpoints\": [],\n  \"baseline_checkpoint_id\": null\n}";
  EXPECT_EQ(serialize_checkpoint_index_pretty(CheckpointIndex{}), empty_pretty);
  // Both members have defaults, so the array form may stop anywhere.
  struct Case {
    // Each text must read as an index without checkpoints, so the table records just the baseline
    // that is expected.
    const char* text;
    std::optional<std::string> baseline;
  };
  // The texts leave out one member or both. [[]] gives an empty list and stops before the
  // baseline, and the unknown key "later" is ignored.
  for (const auto& c : std::vector<Case>{{"{}", std::nullopt},
                                         {"[]", std::nullopt},
                                         {"[[]]", std::nullopt},
                                         {R"([[], "b"])", "b"},
                                         {R"({"baseline_checkpoint_id": null, "later": 1})", std::nullopt},
                                         {R"({"baseline_checkpoint_id": "b"})", "b"}}) {
    auto r = deserialize_checkpoint_index(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_TRUE(r->checkpoints.empty()) << c.text;
    EXPECT_EQ(r->baseline_checkpoint_id, c.baseline) << c.text;
  }
  // A default covers an absent key, not a null one: a null list is refused although {} is
  // accepted, while a null baseline is fine. Faults in a nested record are placed where that
  // record ends: column 26 is the brace that closes the inner checkpoint, not the end of the text.
  velna::testing::expect_read_errors(deserialize_checkpoint_index, {
      {R"({"checkpoints":null})", "invalid type: null, expected a sequence at line 1 column 19"},
      {R"([[], null, 1])", "trailing characters at line 1 column 12"},
      {R"({"checkpoints":[{"id":"x"}]})", "missing field `timestamp` at line 1 column 26"},
      {R"(5)", "invalid type: integer `5`, expected struct CheckpointIndex at line 1 column 1"},
  });
}

TEST(CheckpointRecords, RestoreLogGoldenAndDefaults) {
  // One nanosecond makes the writer use all nine fraction digits, and the added 60 seconds turn
  // 03:04:05 into 03:05:05, so the event's own time cannot be confused with the checkpoint's. The
  // files are deliberately out of alphabetical order, which the texts must keep.
  const RestoreEvent event{"r1", DateTime{k2025_01_02_03_04_05 + 60, 1}, "a1b2c3d",
                           DateTime{k2025_01_02_03_04_05, 0}, {"b.md", "a.md"}};
  const char* compact =
      R"({"id":"r1","timestamp":"2025-01-02T03:05:05.000000001Z","checkpoint_id":"a1b2c3d",)"
      R"("checkpoint_timestamp":"2025-01-02T03:04:05Z","files_restored":["b.md","a.md"]})";
  const char* pretty = R"({
  "id": "r1",
  "timestamp": "2025-01-02T03:05:05.000000001Z",
  "checkpoint_id": "a1b2c3d",
  "checkpoint_timestamp": "2025-01-02T03:04:05Z",
  "files_restored": [
    "b.md",
    "a.md"
  ]
})";
  EXPECT_EQ(serialize_restore_event(event), compact);
  EXPECT_EQ(serialize_restore_event_pretty(event), pretty);
  EXPECT_EQ(serialize_restore_event_list({event}), std::string("[") + compact + "]");
  for (const char* text : {compact, pretty}) {
    auto back = deserialize_restore_event(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, event);
  }

  // The outer braces are the storage record, the inner ones its list of one event.
  const RestoreEventsStorage storage{{event}};
  const std::string storage_pretty = R"({
  "events": [
    {
      "id": "r1",
      "timestamp": "2025-01-02T03:05:05.000000001Z",
      "checkpoint_id": "a1b2c3d",
      "checkpoint_timestamp": "2025-01-02T03:04:05Z",
      "files_restored": [
        "b.md",
        "a.md"
      ]
    }
  ]
})";
  EXPECT_EQ(serialize_restore_events_storage_pretty(storage), storage_pretty);
  auto back = deserialize_restore_events_storage(storage_pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, storage);
  EXPECT_EQ(serialize_restore_events_storage_pretty({}), "{\n  \"events\": []\n}");
  // The list of events has a default, so an empty object, an empty array and an object with just
  // an unknown key all read as an empty log.
  for (const char* text : {"{}", "[]", R"({"other": [1]})"}) {
    auto r = deserialize_restore_events_storage(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_TRUE(r->events.empty());
  }
  // The events themselves get no such leniency: a null list fails, and an event without
  // files_restored fails in the object form and in the array form. Column 122 is the closing brace
  // of the event.
  velna::testing::expect_read_errors(deserialize_restore_events_storage, {
      {R"({"events":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"events":[{"id":"r","timestamp":"2025-01-02T03:04:05Z","checkpoint_id":"c","checkpoint_timestamp":"2025-01-02T03:04:05Z"}]})",
       "missing field `files_restored` at line 1 column 122"},
      {R"({"events":[["r","2025-01-02T03:04:05Z","c","2025-01-02T03:04:05Z"]]})",
       "invalid length 4, expected struct RestoreEvent with 5 elements at line 1 column 66"},
  });
}

TEST(CheckpointRecords, Replies) {
  EXPECT_EQ(serialize_checkpoint_diff_status(CheckpointDiffStatus::Created), "\"created\"");
  // Path, status, checkpoint text, current text, by position. The last two have the same type, so
  // swapping them would compile. The samples state the change from the current state to the
  // checkpoint: "created" has a text in the checkpoint alone, "deleted" one in the current state
  // alone. Absent texts are written as null.
  const std::vector<CheckpointDiffEntry> diff = {
      {"a.md", CheckpointDiffStatus::Created, "new", std::nullopt},
      {"b.md", CheckpointDiffStatus::Deleted, std::nullopt, "old"},
      {"c.md", CheckpointDiffStatus::Modified, "x2", "x1"},
  };
  EXPECT_EQ(serialize_checkpoint_diff_entry(diff[1]),
            R"({"file_path":"b.md","status":"deleted","checkpoint_content":null,"current_content":"old"})");
  EXPECT_EQ(serialize_checkpoint_diff(diff),
            R"([{"file_path":"a.md","status":"created","checkpoint_content":"new","current_content":null},)"
            R"({"file_path":"b.md","status":"deleted","checkpoint_content":null,"current_content":"old"},)"
            R"({"file_path":"c.md","status":"modified","checkpoint_content":"x2","current_content":"x1"}])");

  // Time texts of replies carry "+00:00" where the records carry "Z".
  const DateTime taken{k2025_01_02_03_04_05, 0};
  // The stats take their times as finished text, so the offset form comes from
  // format_datetime_offset and not from the writer. The oldest time goes first; one second more
  // gives 03:04:06 for the newest.
  EXPECT_EQ(serialize_checkpoint_stats(CheckpointStats{2, 812, format_datetime_offset(taken),
                                                       format_datetime_offset({taken.seconds + 1, 0})}),
            R"({"total_count":2,"total_size_bytes":812,"oldest_timestamp":"2025-01-02T03:04:05+00:00",)"
            R"("newest_timestamp":"2025-01-02T03:04:06+00:00"})");
  // A count of zero beside a size of 37 is written as given, since the writer does not derive one
  // from the other. Missing times become null.
  EXPECT_EQ(serialize_checkpoint_stats(CheckpointStats{0, 37, std::nullopt, std::nullopt}),
            R"({"total_count":0,"total_size_bytes":37,"oldest_timestamp":null,"newest_timestamp":null})");
  // Three lists of the same type in a row: modified, created, deleted. Their order here decides
  // which key each one is written under, and the empty one must still appear as [].
  const UncheckpointedChanges changes{{"a.md"}, {}, {"gone.md", "z.md"}, "a1b2c3d", format_datetime_offset(taken)};
  EXPECT_EQ(serialize_uncheckpointed_changes(changes),
            R"({"files_modified":["a.md"],"files_created":[],"files_deleted":["gone.md","z.md"],)"
            R"("since_checkpoint_id":"a1b2c3d","since_timestamp":"2025-01-02T03:04:05+00:00"})");
  EXPECT_EQ(serialize_optional_uncheckpointed_changes(std::nullopt), "null");
}

}  // namespace
}  // namespace velna
