// The pruning and versioning settings: their exact text, the defaults an
// absent key takes, the all-required version-pruning record, and the two
// readers (stored text and command argument) agreeing on every case.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/settings_records.hpp"

namespace velna {
namespace {

// Reads `text` with a record's text reader and, parsed first, with its value
// reader; both must agree.
template <class T>
struct Readers {
  // Works on raw text and knows where it is, so its messages end with a line and a column.
  std::function<Result<T>(std::string_view)> from_text;
  // Works on a tree that is already parsed. Positions are gone by then, so its messages stop at
  // the description of the problem.
  std::function<Result<T>(const json::Value&)> from_value;
};

// The ASSERT lines return from this helper, not from the test that called it. A failed case
// therefore skips its own remaining checks and the caller goes on with the next one. T needs an
// equality operator.
template <class T>
void expect_reads(const Readers<T>& readers, std::string_view text, const T& expected) {
  auto t = readers.from_text(text);
  ASSERT_TRUE(t.ok()) << text << ": " << t.error();
  EXPECT_EQ(*t, expected) << text;
  // The second reader gets the same text through the generic parser, so a difference between the
  // two results comes from the readers and not from the input.
  auto parsed = json::parse_value(text);
  ASSERT_TRUE(parsed.ok()) << text;
  auto v = readers.from_value(*parsed);
  ASSERT_TRUE(v.ok()) << text << ": " << v.error();
  EXPECT_EQ(*v, expected) << text;
}

// `message` is the value reader's text; the text reader adds `at`.
template <class T>
void expect_fails(const Readers<T>& readers, std::string_view text, const std::string& message,
                  const std::string& at) {
  // The text must fail as a record but still be valid JSON, because it is parsed again below. A
  // repeated key does not fit here, since the parsed object no longer shows it, and neither does
  // an array that is too long, where the two messages differ.
  auto t = readers.from_text(text);
  ASSERT_FALSE(t.ok()) << text;
  EXPECT_EQ(t.error(), message + at) << text;
  auto parsed = json::parse_value(text);
  ASSERT_TRUE(parsed.ok()) << text;
  auto v = readers.from_value(*parsed);
  ASSERT_FALSE(v.ok()) << text;
  EXPECT_EQ(v.error(), message) << text;
}

// These pairs live at namespace scope, and the checks made by reads_as_default depend on that:
// they keep a reference to the pair, not a copy.
const Readers<CheckpointPruningSettings> kCheckpoint{deserialize_checkpoint_pruning_settings,
                                                     checkpoint_pruning_from_value};
const Readers<ProposalPruningSettings> kProposal{deserialize_proposal_pruning_settings, proposal_pruning_from_value};
// Its readers demand all six members, so the tests with absent members leave this pair out of
// their shared loop.
const Readers<VersionPruningSettings> kVersion{deserialize_version_pruning_settings,
                                               version_pruning_settings_from_value};
const Readers<AutoVersioningSettings> kAuto{deserialize_auto_versioning_settings, auto_versioning_from_value};
const Readers<SimpleVersionPruningSettings> kSimple{deserialize_simple_version_pruning_settings,
                                                    simple_version_pruning_from_value};

// ------------------------------------------------------------------ writing

struct Golden {
  // One line without spaces.
  std::string compact;
  // Two spaces per level, with no newline at the end.
  std::string pretty;
};

// Written texts, the literal texts expected, and a check that a text reads
// back, by both readers, as the record's default.
struct GoldenCase {
  // Filled by calling the writers while the case table is being built, before the first comparison
  // runs.
  Golden written;
  // Typed out by hand, so a changed default, member name or member order shows as a difference.
  Golden expected;
  // Hides the record type behind a text-only call, which lets five different records sit in one
  // vector.
  std::function<void(std::string_view)> reads_as_default;
};

template <class T>
std::function<void(std::string_view)> reads_as_default(const Readers<T>& readers) {
  // Captures `readers` by reference, so the argument must outlive the returned function; a
  // temporary pair would leave it dangling. T{} supplies the expected record.
  return [&readers](std::string_view text) { expect_reads(readers, text, T{}); };
}

// Ties together the defaults in the structs, the two writers and both readers. Adding a member or
// changing a default means editing both literal texts of that record.
TEST(SettingsRecords, DefaultsWrittenInMemberOrder) {
  // The bare {} passed to a writer builds a default record of the type that writer takes. The two
  // cleanup records show why the values are spelled out for each: checkpoints start enabled with 5
  // days, proposals start disabled with 30.
  const std::vector<GoldenCase> cases = {
      {{serialize_checkpoint_pruning_settings({}), serialize_checkpoint_pruning_settings_pretty({})},
       {R"({"enabled":true,"max_size_mb":50,"max_age_days":5,"min_checkpoints":5})",
        "{\n  \"enabled\": true,\n  \"max_size_mb\": 50,\n  \"max_age_days\": 5,\n  \"min_checkpoints\": 5\n}"},
       reads_as_default(kCheckpoint)},
      {{serialize_proposal_pruning_settings({}), serialize_proposal_pruning_settings_pretty({})},
       {R"({"enabled":false,"max_size_mb":50,"max_age_days":30})",
        "{\n  \"enabled\": false,\n  \"max_size_mb\": 50,\n  \"max_age_days\": 30\n}"},
       reads_as_default(kProposal)},
      {{serialize_version_pruning_settings({}), serialize_version_pruning_settings_pretty({})},
       {R"({"enabled":true,"recent_hours":24,"daily_retention_days":7,"weekly_retention_weeks":4,)"
        R"("max_versions_per_file":50,"max_total_size_mb":100})",
        "{\n  \"enabled\": true,\n  \"recent_hours\": 24,\n  \"daily_retention_days\": 7,\n"
        "  \"weekly_retention_weeks\": 4,\n  \"max_versions_per_file\": 50,\n  \"max_total_size_mb\": 100\n}"},
       reads_as_default(kVersion)},
      {{serialize_auto_versioning_settings({}), serialize_auto_versioning_settings_pretty({})},
       {R"({"snapshot_on_proposal":true,"interval_enabled":false,"interval_minutes":5,"on_every_save":false})",
        "{\n  \"snapshot_on_proposal\": true,\n  \"interval_enabled\": false,\n  \"interval_minutes\": 5,\n"
        "  \"on_every_save\": false\n}"},
       reads_as_default(kAuto)},
      {{serialize_simple_version_pruning_settings({}), serialize_simple_version_pruning_settings_pretty({})},
       {R"({"max_age_enabled":false,"max_age_days":30,"max_count_enabled":false,"max_versions_per_file":10})",
        "{\n  \"max_age_enabled\": false,\n  \"max_age_days\": 30,\n  \"max_count_enabled\": false,\n"
        "  \"max_versions_per_file\": 10\n}"},
       reads_as_default(kSimple)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written.compact, c.expected.compact);
    EXPECT_EQ(c.written.pretty, c.expected.pretty);
    // Reads the literal text and not the written one, so the reading half does not rest on the
    // writer being right.
    c.reads_as_default(c.expected.compact);
    c.reads_as_default(c.expected.pretty);
  }
}

// Uses values that differ from the defaults, so a member that is silently skipped on reading would
// come back with the wrong value.
TEST(SettingsRecords, GoldenTextReadsBackByBothReaders) {
  // 4294967295 is the largest u32 and 0 the smallest, so both ends of the range pass through
  // unchanged.
  const std::string checkpoint = R"({"enabled":false,"max_size_mb":0,"max_age_days":4294967295,"min_checkpoints":1})";
  expect_reads(kCheckpoint, checkpoint, CheckpointPruningSettings{false, 0, 4294967295u, 1});
  EXPECT_EQ(serialize_checkpoint_pruning_settings(CheckpointPruningSettings{false, 0, 4294967295u, 1}), checkpoint);

  // 4294967296 is one more than a u32 holds, and 18446744073709551615 is the largest u64. A reader
  // that went through double would lose the second, since doubles are exact for whole numbers only
  // up to 2^53.
  const std::string version = R"({"enabled":false,"recent_hours":1,"daily_retention_days":2,)"
                              R"("weekly_retention_weeks":3,"max_versions_per_file":4294967296,)"
                              R"("max_total_size_mb":18446744073709551615})";
  const VersionPruningSettings v{false, 1, 2, 3, 4294967296ull, 18446744073709551615ull};
  expect_reads(kVersion, version, v);
  EXPECT_EQ(serialize_version_pruning_settings(v), version);
  // The same values through the indented text, which shows that line breaks and spaces do not
  // affect either reader.
  expect_reads(kVersion, serialize_version_pruning_settings_pretty(v), v);

  // These start from the writers' own output, so they show that writer and readers agree, while
  // the member names are pinned by the literal texts in DefaultsWrittenInMemberOrder. Different
  // numbers such as 7 and 8 reveal two members being swapped.
  expect_reads(kProposal, serialize_proposal_pruning_settings_pretty({true, 7, 8}), ProposalPruningSettings{true, 7, 8});
  expect_reads(kAuto, serialize_auto_versioning_settings({false, true, 60, true}),
               AutoVersioningSettings{false, true, 60, true});
  expect_reads(kSimple, serialize_simple_version_pruning_settings_pretty({true, 1, true, 2}),
               SimpleVersionPruningSettings{true, 1, true, 2});
}

// ------------------------------------------------------------------ reading

TEST(SettingsRecords, AbsentMembersTakeTheirDefaults) {
  // An empty object, an empty array, padded braces and an object with unknown keys all leave the
  // record at its defaults. Names are case-sensitive: "Enabled" is unknown, so its false is
  // skipped and checkpoint pruning stays enabled.
  for (const char* text : {"{}", "[]", " { } ", R"({"Enabled":false,"other":[1,{"a":null}]})"}) {
    expect_reads(kCheckpoint, text, CheckpointPruningSettings{true, 50, 5, 5});
    expect_reads(kProposal, text, ProposalPruningSettings{false, 50, 30});
    expect_reads(kAuto, text, AutoVersioningSettings{true, false, 5, false});
    expect_reads(kSimple, text, SimpleVersionPruningSettings{false, 30, false, 10});
  }
  // A short array fills members from the front. Here the single false equals the default of the
  // first member, so the whole record equals the default; in the next line it turns
  // snapshot_on_proposal from true to false.
  expect_reads(kProposal, "[false]", ProposalPruningSettings{false, 50, 30});
  expect_reads(kAuto, "[false]", AutoVersioningSettings{false, false, 5, false});
  expect_reads(kCheckpoint, R"({"max_age_days":9})", CheckpointPruningSettings{true, 50, 9, 5});
  // Two elements set max_age_enabled and max_age_days; the count limit keeps false and 10.
  expect_reads(kSimple, "[true, 1]", SimpleVersionPruningSettings{true, 1, false, 10});
  // This record accepts no shorter array. The six numbers happen to be its defaults, which is why
  // a default-built record is the expected value.
  expect_reads(kVersion, "[true, 24, 7, 4, 50, 100]", VersionPruningSettings{});
}

// The struct has defaults, but they serve records built in code and are not used to fill gaps in a
// text. The message names the first absent member in member order, at the closing bracket.
TEST(SettingsRecords, VersionPruningRequiresEveryMember) {
  expect_fails(kVersion, "{}", "missing field `enabled`", " at line 1 column 2");
  expect_fails(kVersion, R"({"enabled":true})", "missing field `recent_hours`", " at line 1 column 16");
  // The misspelt key is skipped as unknown, so `enabled` counts as absent even though a similar
  // name is there.
  expect_fails(kVersion, R"({"Enabled":true,"recent_hours":24})", "missing field `enabled`",
               " at line 1 column 34");
  // Five of the six members in reverse order: the order of keys does not matter, and the one left
  // out is named.
  expect_fails(kVersion,
               R"({"max_versions_per_file":50,"weekly_retention_weeks":4,"daily_retention_days":7,)"
               R"("recent_hours":24,"enabled":true})",
               "missing field `max_total_size_mb`", " at line 1 column 113");
  // Five elements fill positions 0 to 4, so position 5 is the one that fails and gives the length
  // in the message.
  expect_fails(kVersion, "[true, 24, 7, 4, 50]",
               "invalid length 5, expected struct VersionPruningSettings with 6 elements",
               " at line 1 column 20");
}

TEST(SettingsRecords, ValuesOutsideTheirTypeFail) {
  // The largest u32 is accepted here, and the next line fails with a value one higher.
  expect_reads(kCheckpoint, R"({"max_size_mb":4294967295})", CheckpointPruningSettings{true, 4294967295u, 5, 5});
  expect_fails(kCheckpoint, R"({"max_size_mb":4294967296})",
               "invalid value: integer `4294967296`, expected u32", " at line 1 column 25");
  // The column counts the minus sign: the text before the number is 15 characters long and "-1"
  // ends at 17.
  expect_fails(kCheckpoint, R"({"max_size_mb":-1})", "invalid value: integer `-1`, expected u32",
               " at line 1 column 17");
  expect_fails(kCheckpoint, R"({"max_size_mb":50.5})", "invalid type: floating point `50.5`, expected u32",
               " at line 1 column 19");
  // An exponent makes the number floating point even though 5e1 is whole, and the message shows
  // the parsed value 50.0, not the spelling in the text.
  expect_fails(kCheckpoint, R"({"max_size_mb":5e1})", "invalid type: floating point `50.0`, expected u32",
               " at line 1 column 18");
  // Nothing is converted between types: 1 is not true here, and the quoted "5" in the next case is
  // not a number.
  expect_fails(kProposal, R"({"enabled":1})", "invalid type: integer `1`, expected a boolean",
               " at line 1 column 12");
  expect_fails(kAuto, R"({"interval_minutes":"5"})", "invalid type: string \"5\", expected u32",
               " at line 1 column 23");

  // The same count is a u64 in one record and a u32 in the other.
  auto big = VersionPruningSettings{};
  // One above the u32 range, placed as the fifth array element below; the member of the same name
  // in the simple record rejects it.
  big.max_versions_per_file = 4294967296ull;
  expect_reads(kVersion, R"([true, 24, 7, 4, 4294967296, 100])", big);
  expect_fails(kSimple, R"({"max_versions_per_file":4294967296})",
               "invalid value: integer `4294967296`, expected u32", " at line 1 column 35");
  expect_fails(kVersion, R"([true, 24, 7, 4, -1, 100])", "invalid value: integer `-1`, expected u64",
               " at line 1 column 19");
}

// null does not stand for an empty record, although {} and [] would give the defaults. The message
// names the struct that was expected.
TEST(SettingsRecords, OnlyAnObjectOrArrayIsARecord) {
  expect_fails(kCheckpoint, "null", "invalid type: null, expected struct CheckpointPruningSettings",
               " at line 1 column 4");
  expect_fails(kProposal, "true", "invalid type: boolean `true`, expected struct ProposalPruningSettings",
               " at line 1 column 4");
  expect_fails(kVersion, "5", "invalid type: integer `5`, expected struct VersionPruningSettings",
               " at line 1 column 1");
  expect_fails(kAuto, R"("x")", "invalid type: string \"x\", expected struct AutoVersioningSettings",
               " at line 1 column 3");
  expect_fails(kSimple, "null", "invalid type: null, expected struct SimpleVersionPruningSettings",
               " at line 1 column 4");
  // A member that is present with null is an error; the default applies to an absent key.
  expect_fails(kCheckpoint, R"({"enabled":null})", "invalid type: null, expected a boolean",
               " at line 1 column 15");
}

TEST(SettingsRecords, ReadersDifferOnlyWhereTextAndValueDiffer) {
  // A repeated key exists only in text; a parsed object keeps the last value.
  auto dup = deserialize_proposal_pruning_settings(R"({"enabled":true,"enabled":true})");
  // The repeat is rejected although both values are the same, at the closing quote of the second
  // key.
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `enabled` at line 1 column 25");

  // A value built in code holds small numbers as signed integers.
  auto built = checkpoint_pruning_from_value(json::Value{{"max_size_mb", 7}, {"min_checkpoints", 0}});
  ASSERT_TRUE(built.ok()) << built.error();
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments. The two members not given keep true and 5.
  EXPECT_EQ(*built, (CheckpointPruningSettings{true, 7, 5, 0}));
  // A signed number is fine when it fits, as 7 and 0 did above; below zero it fails like a
  // negative number in text, without the position.
  auto negative = checkpoint_pruning_from_value(json::Value{{"max_size_mb", -7}});
  ASSERT_FALSE(negative.ok());
  EXPECT_EQ(negative.error(), "invalid value: integer `-7`, expected u32");

  // One element too many.
  auto long_text = deserialize_proposal_pruning_settings("[true, 1, 2, 3]");
  ASSERT_FALSE(long_text.ok());
  // The text reader takes its three members and then expects the end of the array. The column is
  // that of the extra 3, not of the comma before it.
  EXPECT_EQ(long_text.error(), "trailing characters at line 1 column 14");
  auto long_value = proposal_pruning_from_value(json::Value::array({true, 1, 2, 3}));
  ASSERT_FALSE(long_value.ok());
  // The value reader sees the whole array at once, so it reports the full length of 4 in different
  // words. That is why this case cannot go through expect_fails.
  EXPECT_EQ(long_value.error(), "invalid length 4, expected fewer elements in array");
}

}  // namespace
}  // namespace velna
