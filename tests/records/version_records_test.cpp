// Version history, named versions, the activity feed and the version replies:
// exact text written, the forms read back (the tagged source above all) and
// the messages of failed reads.
#include <gtest/gtest.h>

#include "support/read_errors.hpp"

#include "records/version_records.hpp"

namespace velna {
namespace {

// Seconds since the Unix epoch for 2025-01-02T03:04:05Z; the texts below spell out this instant,
// so the two must change together.
constexpr std::int64_t k2025_01_02_03_04_05 = 1735787045;

using velna::testing::ReadErrorCase;

// The version with as little as possible: parent, earlier hash, description and proposal stay
// unset. Other tests copy it and alter a member, so a change here reaches their expected texts
// too.
FileVersion first_version() {
  FileVersion v;
  v.version_id = "v1a2b3c";
  v.file_path = "notes/a.md";
  v.source = VersionSourceHuman{"user", "You"};
  v.trigger = VersionTrigger::DirectEdit;
  v.content_hash = "h1";
  v.timestamp = DateTime{k2025_01_02_03_04_05, 0};
  return v;
}

// The counterpart with the optional members filled in. Its parent and its earlier hash point to
// the values of first_version(), so together they form a short history.
FileVersion accepted_version() {
  FileVersion v;
  v.version_id = "v2d4e5f";
  v.file_path = "notes/a.md";
  v.parent_version = "v1a2b3c";
  v.source = VersionSourceAi{"claude", "Claude"};
  v.trigger = VersionTrigger::ProposalAccepted;
  v.content_hash = "h2";
  v.before_content_hash = "h1";
  // 60 seconds later plus 500,000,000 nanoseconds, which is written as 03:05:05.500Z.
  v.timestamp = DateTime{k2025_01_02_03_04_05 + 60, 500'000'000};
  v.description = "Accepted proposal";
  v.proposal_id = "k7f2";
  return v;
}

// Absent members are not treated alike: parent_version, description and proposal_id are written as
// null, while before_content_hash is left out altogether. A whole second is written without a
// fraction.
constexpr const char* kFirstCompact =
    R"({"version_id":"v1a2b3c","file_path":"notes/a.md","parent_version":null,)"
    R"("source":{"type":"human","id":"user","name":"You"},"trigger":"direct_edit","content_hash":"h1",)"
    R"("timestamp":"2025-01-02T03:04:05Z","description":null,"proposal_id":null})";
// When before_content_hash has a value it stands between content_hash and timestamp. The half
// second is written with three digits.
constexpr const char* kAcceptedCompact =
    R"({"version_id":"v2d4e5f","file_path":"notes/a.md","parent_version":"v1a2b3c",)"
    R"("source":{"type":"ai","id":"claude","name":"Claude"},"trigger":"proposal_accepted","content_hash":"h2",)"
    R"("before_content_hash":"h1","timestamp":"2025-01-02T03:05:05.500Z","description":"Accepted proposal",)"
    R"("proposal_id":"k7f2"})";

// The same two versions as an index file, newer one first. The nested source opens its own
// indented block, and the version without an earlier hash again has no key for it.
constexpr const char* kVersionIndexPretty = R"({
  "versions": [
    {
      "version_id": "v2d4e5f",
      "file_path": "notes/a.md",
      "parent_version": "v1a2b3c",
      "source": {
        "type": "ai",
        "id": "claude",
        "name": "Claude"
      },
      "trigger": "proposal_accepted",
      "content_hash": "h2",
      "before_content_hash": "h1",
      "timestamp": "2025-01-02T03:05:05.500Z",
      "description": "Accepted proposal",
      "proposal_id": "k7f2"
    },
    {
      "version_id": "v1a2b3c",
      "file_path": "notes/a.md",
      "parent_version": null,
      "source": {
        "type": "human",
        "id": "user",
        "name": "You"
      },
      "trigger": "direct_edit",
      "content_hash": "h1",
      "timestamp": "2025-01-02T03:04:05Z",
      "description": null,
      "proposal_id": null
    }
  ]
})";

// The literals are used in both directions, so a member that writer and reader misname in the same
// way would still be caught.
TEST(VersionRecords, FileVersionGoldenBothWays) {
  EXPECT_EQ(serialize_file_version_compact(first_version()), kFirstCompact);
  EXPECT_EQ(serialize_file_version_compact(accepted_version()), kAcceptedCompact);
  // Pairs each text with a freshly built version; the reader's result is compared as a struct,
  // which also covers members that the text shows as null or leaves out.
  for (const auto& [text, expected] : {std::pair{kFirstCompact, first_version()},
                                       std::pair{kAcceptedCompact, accepted_version()}}) {
    auto r = deserialize_file_version(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, expected);
  }

  // The second member of the index is empty here, and the expected text has no key for it. The
  // versions are written in the order of the vector.
  const FileVersionIndex index{{accepted_version(), first_version()}, std::nullopt};
  EXPECT_EQ(serialize_file_version_index_pretty(index), kVersionIndexPretty);
  auto back = deserialize_file_version_index(kVersionIndexPretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, index);

  // A list is the plain compact texts between square brackets, without an object around them.
  EXPECT_EQ(serialize_file_version_list({first_version()}), std::string("[") + kFirstCompact + "]");
  // An optional version is written as null when empty and otherwise exactly like the bare version,
  // with no wrapper.
  EXPECT_EQ(serialize_optional_file_version(std::nullopt), "null");
  EXPECT_EQ(serialize_optional_file_version(first_version()), kFirstCompact);
}

TEST(VersionRecords, AcceptedFormsOfAFileVersion) {
  // Differs from the first version in trigger and source alone, so equality with it proves that
  // the other members were read from the reordered text.
  FileVersion restored = first_version();
  restored.trigger = VersionTrigger::Restore;
  restored.source = VersionSourceSystem{};
  // Times are compared as instants: 05:04:05+02:00 is 03:04:05Z, and a fraction of .000 equals
  // none. The array form needs a placeholder for before_content_hash, the null in seventh place,
  // although the object form may drop that key.
  const std::vector<std::pair<const char*, FileVersion>> cases = {
      // before_content_hash null or absent is none; the tag may come last;
      // the trigger in its one-member object form; unknown keys skipped
      {R"({"proposal_id":null,"description":null,"timestamp":"2025-01-02T05:04:05+02:00","before_content_hash":null,)"
       R"("content_hash":"h1","trigger":{"restore":null},"source":{"type":"system","id":"x","name":"y","z":1},)"
       R"("parent_version":null,"file_path":"notes/a.md","version_id":"v1a2b3c","extra":{}})",
       restored},
      // parent, description and proposal may be absent
      {R"({"version_id":"v1a2b3c","file_path":"notes/a.md","source":{"name":"You","id":"user","type":"human"},)"
       R"("trigger":"direct_edit","content_hash":"h1","timestamp":"2025-01-02T03:04:05.000Z"})",
       first_version()},
      // the array form, ten elements
      {R"(["v1a2b3c","notes/a.md",null,["human","user","You"],"direct_edit","h1",null,"2025-01-02T03:04:05Z",null,null])",
       first_version()},
  };
  for (const auto& [text, expected] : cases) {
    auto r = deserialize_file_version(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    // Compares structs and not text, because several spellings lead to the same version.
    EXPECT_EQ(*r, expected) << text;
  }
  // A system source writes the tag alone, whatever it was read with.
  EXPECT_EQ(serialize_file_version_compact(restored),
            R"({"version_id":"v1a2b3c","file_path":"notes/a.md","parent_version":null,"source":{"type":"system"},)"
            R"("trigger":"restore","content_hash":"h1","timestamp":"2025-01-02T03:04:05Z","description":null,"proposal_id":null})");
}

// The reader stops at the first problem it meets. The text with trigger "Restore" also lacks its
// hash and time, but the unknown name is what gets reported. A fault inside the source is placed
// at the end of the source object, column 68, not at the end of the version. The array of nine
// fails although the member it lacks, proposal_id, may be absent in the object form.
TEST(VersionRecords, FileVersionReadFailures) {
  velna::testing::expect_read_errors(deserialize_file_version, {
      {R"({"version_id":"v","file_path":"f","source":{"type":"system"},"content_hash":"h","timestamp":"2025-01-02T03:04:05Z"})",
       "missing field `trigger` at line 1 column 115"},
      {R"({"version_id":"v","file_path":"f","source":{"type":"system"},"trigger":"Restore"})",
       "unknown variant `Restore`, expected one of `file_created`, `proposal_accepted`, `session_end`, "
       "`direct_edit`, `restore`, `external_change`, `auto_interval` at line 1 column 80"},
      {R"({"version_id":"v","file_path":"f","source":null})",
       "invalid type: null, expected internally tagged enum VersionSource at line 1 column 47"},
      {R"({"version_id":"v","file_path":"f","source":{"type":"human","id":"u"},"trigger":"restore"})",
       "missing field `name` at line 1 column 68"},
      {R"(["v","f",null,{"type":"system"},"restore","h",null,"2025-01-02T03:04:05Z",null])",
       "invalid length 9, expected struct FileVersion with 10 elements at line 1 column 79"},
      {R"(true)", "invalid type: boolean `true`, expected struct FileVersion at line 1 column 4"},
  });
}

// A source is an object whose `type` member selects the kind, and that member may stand anywhere
// in it. Members that come before the tag cannot be judged until the kind is known.
TEST(VersionRecords, VersionSourceForms) {
  // For a system source the other members are skipped without a type check, so an id of 5 and a
  // null name are accepted. In the array form the tag comes first and the members follow by
  // position; ["system"] has nothing after it.
  const std::vector<std::pair<const char*, VersionSource>> accepted = {
      {R"({"type":"human","id":"u","name":"N"})", VersionSourceHuman{"u", "N"}},
      {R"({"id":"u","name":"N","type":"ai"})", VersionSourceAi{"u", "N"}},
      {R"({"name":"N","other":[1,{"a":null}],"type":"ai","id":"u"})", VersionSourceAi{"u", "N"}},
      {R"({"type":"system"})", VersionSourceSystem{}},
      {R"({"id":5,"type":"system","name":null})", VersionSourceSystem{}},
      {R"(["human","u","N"])", VersionSourceHuman{"u", "N"}},
      {R"(["system"])", VersionSourceSystem{}},
  };
  for (const auto& [text, expected] : accepted) {
    auto r = deserialize_version_source(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
    // The clone has to compare equal for each of the three kinds, including the system source,
    // which carries no members.
    EXPECT_EQ(clone_version_source(*r), expected);
  }
  // Quotes inside the name are escaped. The tag is written first, wherever it stood when the
  // source was read.
  EXPECT_EQ(serialize_version_source(VersionSourceAi{"claude", "Claude \"AI\""}),
            R"({"type":"ai","id":"claude","name":"Claude \"AI\""})");
  EXPECT_EQ(serialize_version_source(VersionSourceSystem{}), R"({"type":"system"})");

  // Faults in the tag are reported where they occur: the unknown "Human" at 15, the second `type`
  // at 19. Faults in id or name are reported at the closing bracket, so the number 1 given as id
  // shows column 34 and not its own place. Array lengths leave out the tag: ["ai","u"] has length
  // 1 of the 2 needed, and ["human","u","N","x"] has length 3.
  velna::testing::expect_read_errors(deserialize_version_source, {
      {"null", "invalid type: null, expected internally tagged enum VersionSource at line 1 column 4"},
      {R"("human")", "invalid type: string \"human\", expected internally tagged enum VersionSource at line 1 column 7"},
      {R"({"id":"u","name":"N"})", "missing field `type` at line 1 column 21"},
      {R"({"type":"Human","id":"u","name":"N"})",
       "unknown variant `Human`, expected one of `human`, `ai`, `system` at line 1 column 15"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"ai","type":"ai"})", "duplicate field `type` at line 1 column 19"},
      {R"({"type":"human","id":"u"})", "missing field `name` at line 1 column 25"},
      {R"({"type":"ai","name":"N"})", "missing field `id` at line 1 column 24"},
      {R"({"type":"human","id":"a","name":"N","id":"b"})", "duplicate field `id` at line 1 column 45"},
      {R"({"type":"human","id":1,"name":"N"})", "invalid type: integer `1`, expected a string at line 1 column 34"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"(["ai","u"])", "invalid length 1, expected struct variant VersionSource::Ai with 2 elements at line 1 column 10"},
      {R"(["human"])", "invalid length 0, expected struct variant VersionSource::Human with 2 elements at line 1 column 9"},
      {R"(["human","u","N","x"])", "invalid length 3, expected 2 elements in sequence at line 1 column 21"},
      {R"({"type":"ai","id":"u","name":"N"} 1)", "trailing characters at line 1 column 35"},
  });
}

// A name without data may be given as a string or as an object with that name as its single key
// and null as the value. The first read uses the object form, the second the string.
TEST(VersionRecords, EnumNames) {
  auto trigger = deserialize_version_trigger(R"({"auto_interval":null})");
  ASSERT_TRUE(trigger.ok()) << trigger.error();
  EXPECT_EQ(*trigger, VersionTrigger::AutoInterval);
  auto type = deserialize_activity_type(R"("named_version_created")");
  ASSERT_TRUE(type.ok()) << type.error();
  EXPECT_EQ(*type, ActivityType::NamedVersionCreated);
  // Names must match exactly, capitals included. The message lists the accepted names, so a new
  // enum value changes this expected text.
  auto bad_type = deserialize_activity_type(R"("Proposal_Accepted")");
  ASSERT_FALSE(bad_type.ok());
  EXPECT_EQ(bad_type.error(),
            "unknown variant `Proposal_Accepted`, expected one of `version_created`, `file_restored`, "
            "`named_version_created`, `proposal_accepted`, `proposal_rejected` at line 1 column 19");
  // The name is known, but the value beside it must be null; the fault is reported at the end of
  // "now", column 16.
  auto bad_trigger = deserialize_version_trigger(R"({"restore":"now"})");
  ASSERT_FALSE(bad_trigger.ok());
  EXPECT_EQ(bad_trigger.error(), "invalid type: string \"now\", expected unit at line 1 column 16");
}

TEST(VersionRecords, NamedVersionsGoldenBothWays) {
  // 123,456,000 nanoseconds are written as .123456. With .500 in the versions and no fraction on
  // whole seconds, the expected texts show none, three or six digits according to need.
  const NamedVersion plain{"n1", "notes/a.md", "v1a2b3c", "Draft 1", std::nullopt, std::nullopt,
                           DateTime{k2025_01_02_03_04_05, 123'456'000}};
  // The counterpart with label and color set, on a whole second.
  const NamedVersion colored{"n2", "b.md", "v2d4e5f", "Final", "release", "#ff0000",
                             DateTime{k2025_01_02_03_04_05, 0}};
  // An absent label or color is written as null, so these two keys stay in the text, unlike
  // before_content_hash in a file version.
  const char* plain_compact =
      R"({"id":"n1","file_path":"notes/a.md","version_id":"v1a2b3c","name":"Draft 1","label":null,"color":null,)"
      R"("created_at":"2025-01-02T03:04:05.123456Z"})";
  EXPECT_EQ(serialize_named_version(plain), plain_compact);
  EXPECT_EQ(serialize_named_version_pretty(colored), R"({
  "id": "n2",
  "file_path": "b.md",
  "version_id": "v2d4e5f",
  "name": "Final",
  "label": "release",
  "color": "#ff0000",
  "created_at": "2025-01-02T03:04:05Z"
})");
  // The list has no wrapper object, whereas the index below puts the same records under
  // `named_versions`.
  EXPECT_EQ(serialize_named_version_list({plain}), std::string("[") + plain_compact + "]");

  // n2 comes before n1 here and in the text: the order of the vector is kept and not sorted by id.
  const NamedVersionsIndex index{{colored, plain}};
  const char* index_pretty = R"({
  "named_versions": [
    {
      "id": "n2",
      "file_path": "b.md",
      "version_id": "v2d4e5f",
      "name": "Final",
      "label": "release",
      "color": "#ff0000",
      "created_at": "2025-01-02T03:04:05Z"
    },
    {
      "id": "n1",
      "file_path": "notes/a.md",
      "version_id": "v1a2b3c",
      "name": "Draft 1",
      "label": null,
      "color": null,
      "created_at": "2025-01-02T03:04:05.123456Z"
    }
  ]
})";
  EXPECT_EQ(serialize_named_versions_index_pretty(index), index_pretty);
  auto back = deserialize_named_versions_index(index_pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  // Comparing structs also confirms that the null label and color come back as absent and the
  // microseconds are intact.
  EXPECT_EQ(*back, index);

  // Leaves out label and color altogether; the result must equal the record whose text shows them
  // as null.
  auto short_form = deserialize_named_version(R"({"id":"n1","file_path":"notes/a.md","version_id":"v1a2b3c",)"
                                              R"("name":"Draft 1","created_at":"2025-01-02T03:04:05.123456Z"})");
  ASSERT_TRUE(short_form.ok()) << short_form.error();
  EXPECT_EQ(*short_form, plain);
  // An object without a name fails at its closing brace, although a null label is fine. The array
  // has six elements, its nulls filling the places of label and color, so position 6, created_at,
  // is the one that is missing.
  velna::testing::expect_read_errors(deserialize_named_version, {
      {R"({"id":"n","file_path":"f","version_id":"v","label":null,"created_at":"2025-01-02T03:04:05Z"})",
       "missing field `name` at line 1 column 92"},
      {R"(["n","f","v","x",null,null])",
       "invalid length 6, expected struct NamedVersion with 7 elements at line 1 column 27"},
      {R"(1)", "invalid type: integer `1`, expected struct NamedVersion at line 1 column 1"},
  });
}

TEST(VersionRecords, ActivityFeedGoldenBothWays) {
  // An event about a proposal: no file and no version, so both are written as null beside the
  // proposal id.
  const ActivityEvent accepted{"e1", ActivityType::ProposalAccepted, DateTime{k2025_01_02_03_04_05, 0},
                               std::nullopt, std::nullopt, "k7f2", VersionSourceAi{"claude", "Claude"},
                               "Accepted: Revise chapter one"};
  // The opposite case, with a file and a version but no proposal. The description is an empty
  // string, which is written as "" and not as null.
  const ActivityEvent created{"e2", ActivityType::VersionCreated, DateTime{k2025_01_02_03_04_05, 0},
                              "a.md", "v1a2b3c", std::nullopt, VersionSourceSystem{}, ""};
  const char* accepted_compact =
      R"({"id":"e1","activity_type":"proposal_accepted","timestamp":"2025-01-02T03:04:05Z","file_path":null,)"
      R"("version_id":null,"proposal_id":"k7f2","source":{"type":"ai","id":"claude","name":"Claude"},)"
      R"("description":"Accepted: Revise chapter one"})";
  // The same literal serves the single writer, the list writer and, further down, the reader.
  EXPECT_EQ(serialize_activity_event(accepted), accepted_compact);
  EXPECT_EQ(serialize_activity_event_list({accepted}), std::string("[") + accepted_compact + "]");
  // A system source still opens a nested block when indented, with the tag as its single line.
  EXPECT_EQ(serialize_activity_event_pretty(created), R"({
  "id": "e2",
  "activity_type": "version_created",
  "timestamp": "2025-01-02T03:04:05Z",
  "file_path": "a.md",
  "version_id": "v1a2b3c",
  "proposal_id": null,
  "source": {
    "type": "system"
  },
  "description": ""
})");

  // A feed wraps its events in an object under `events`, unlike the bare list checked above.
  const ActivityFeed feed{{accepted}};
  const char* feed_pretty = R"({
  "events": [
    {
      "id": "e1",
      "activity_type": "proposal_accepted",
      "timestamp": "2025-01-02T03:04:05Z",
      "file_path": null,
      "version_id": null,
      "proposal_id": "k7f2",
      "source": {
        "type": "ai",
        "id": "claude",
        "name": "Claude"
      },
      "description": "Accepted: Revise chapter one"
    }
  ]
})";
  EXPECT_EQ(serialize_activity_feed_pretty(feed), feed_pretty);
  auto back = deserialize_activity_feed(feed_pretty);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, feed);
  // The same event from compact text: spacing makes no difference to the result.
  auto from_compact = deserialize_activity_event(accepted_compact);
  ASSERT_TRUE(from_compact.ok()) << from_compact.error();
  EXPECT_EQ(*from_compact, accepted);

  // The first text leaves out file, version and proposal, and none of them is complained about;
  // description is required even though it may be empty. In the array form those three need their
  // nulls, and the seven elements given leave description, at position 7, unfilled.
  velna::testing::expect_read_errors(deserialize_activity_event, {
      {R"({"id":"e","activity_type":"file_restored","timestamp":"2025-01-02T03:04:05Z","source":{"type":"system"}})",
       "missing field `description` at line 1 column 104"},
      {R"({"id":"e","activity_type":"restored"})",
       "unknown variant `restored`, expected one of `version_created`, `file_restored`, "
       "`named_version_created`, `proposal_accepted`, `proposal_rejected` at line 1 column 36"},
      {R"(["e","file_restored","2025-01-02T03:04:05Z",null,null,null,{"type":"system"}])",
       "invalid length 7, expected struct ActivityEvent with 8 elements at line 1 column 77"},
  });
}

// An index file without its list is read as an empty index, which holds for the three kinds of
// file.
TEST(VersionRecords, IndexFilesDefaultsAndFailures) {
  // An empty array is the positional form with its one member left off. Unknown keys are skipped
  // whatever they hold.
  for (const char* text : {"{}", "[]", R"({"other":[1,2]})", R"({"versions":[],"x":null})"}) {
    auto v = deserialize_file_version_index(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    EXPECT_TRUE(v->versions.empty());
  }
  for (const char* text : {"{}", "[]"}) {
    auto n = deserialize_named_versions_index(text);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_TRUE(n->named_versions.empty());
    auto a = deserialize_activity_feed(text);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_TRUE(a->events.empty());
  }
  // Written out, an empty index still has its key, so it is not the same text as the {} that is
  // accepted on reading.
  EXPECT_EQ(serialize_file_version_index_pretty({}), "{\n  \"versions\": []\n}");
  EXPECT_EQ(serialize_named_versions_index_pretty({}), "{\n  \"named_versions\": []\n}");
  EXPECT_EQ(serialize_activity_feed_pretty({}), "{\n  \"events\": []\n}");

  // An absent list is empty, but a list given as null is an error. The message for the wrong outer
  // value names the struct of the file that was expected.
  velna::testing::expect_read_errors(deserialize_file_version_index, {
      {R"({"versions":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"("x")", "invalid type: string \"x\", expected struct FileVersionIndex at line 1 column 3"},
  });
  // Same rule for named versions. The column marks the end of null: 18 characters come before it
  // and it ends at 22.
  velna::testing::expect_read_errors(deserialize_named_versions_index, {
      {R"({"named_versions":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"(null)", "invalid type: null, expected struct NamedVersionsIndex at line 1 column 4"},
  });
  // Same rule for the feed. A bare number is neither of the two accepted forms, object or array.
  velna::testing::expect_read_errors(deserialize_activity_feed, {
      {R"({"events":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"(7)", "invalid type: integer `7`, expected struct ActivityFeed at line 1 column 1"},
  });

  // Joins the two literals by hand, so the list reader gets exactly the element texts already
  // tested alone, and the result must keep their order.
  auto list = deserialize_file_version_list(std::string("[") + kFirstCompact + "," + kAcceptedCompact + "]");
  ASSERT_TRUE(list.ok()) << list.error();
  // The parentheses around the vector keep its comma from splitting the macro's arguments.
  EXPECT_EQ(*list, (std::vector<FileVersion>{first_version(), accepted_version()}));
  EXPECT_TRUE(deserialize_named_version_list("[]").ok());
  // One bad element fails the whole list: {} lacks members that an event requires.
  EXPECT_FALSE(deserialize_activity_event_list("[{}]").ok());
}

// These replies are checked for writing only. Neighbouring counts differ in most cases, so two
// swapped members would show in the text.
TEST(VersionRecords, Replies) {
  EXPECT_EQ(serialize_version_stats(VersionStats{12, 9, 40960, 3, 2}),
            R"({"total_versions":12,"unique_content_files":9,"total_size_bytes":40960,"files_with_history":3,)"
            R"("named_versions_count":2})");
  // The three lists are modified, new and deleted paths, in that order. An empty one is written as
  // [] and keeps its key.
  EXPECT_EQ(serialize_working_changes(WorkingChanges{{"a.md"}, {"new.md", "n2.md"}, {}}),
            R"({"files_modified":["a.md"],"files_new":["new.md","n2.md"],"files_deleted":[]})");
  // With no warning the key is still written, as null.
  EXPECT_EQ(serialize_version_prune_result(VersionPruneResult{4, 2, 1024, 8, std::nullopt}),
            R"({"versions_deleted":4,"content_files_deleted":2,"bytes_freed":1024,"versions_remaining":8,)"
            R"("warning":null})");
  // A warning can come with counts of zero, and the zeros are written like other numbers.
  EXPECT_EQ(serialize_version_prune_result(VersionPruneResult{0, 0, 0, 0, "over limit"}),
            R"({"versions_deleted":0,"content_files_deleted":0,"bytes_freed":0,"versions_remaining":0,)"
            R"("warning":"over limit"})");
}

}  // namespace
}  // namespace velna
