// The preferences record and its update: the fresh record, the exact text of
// the stored file and of the reply, what a stored file lacking keys reads as,
// the reader's messages, and how an update from the interface is merged.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "records/preferences_records.hpp"
#include "support/read_errors.hpp"

namespace velna {
namespace {

// The order of the 46 members is part of the expected text and also fixes their positions in the
// array form. Members without a value are written as null and not left out. Besides being the
// expected output, the text is reader input and the source from which fresh_as_array takes its
// values, so a new member or default has to be entered here first.
const char* const kFreshCompact =
    R"({"show_formatting":true,"show_toolbar":true,"show_line_numbers_styled":false,)"
    R"("show_line_numbers_plain":true,"left_pane_width":256,"right_pane_width":288,"last_project_path":null,)"
    R"("auto_save":true,"auto_checkpoint_before_accept":false,)"
    R"("checkpoint_pruning":{"enabled":true,"max_size_mb":50,"max_age_days":5,"min_checkpoints":5},)"
    R"("proposal_pruning":{"enabled":false,"max_size_mb":50,"max_age_days":30},)"
    R"("version_pruning":{"enabled":true,"recent_hours":24,"daily_retention_days":7,"weekly_retention_weeks":4,)"
    R"("max_versions_per_file":50,"max_total_size_mb":100},)"
    R"("tab_size":4,"theme":"dark","spell_check":true,"text_size":14,"font_family":"inter","line_height":1.7,)"
    R"("post_proposal_display":"all_modified","default_diff_view_mode":"inline","diff_color_scheme":"default",)"
    R"("claude_integration_dismissed":false,)"
    R"("auto_versioning":{"snapshot_on_proposal":true,"interval_enabled":false,"interval_minutes":5,)"
    R"("on_every_save":false},)"
    R"("simple_version_pruning":{"max_age_enabled":false,"max_age_days":30,"max_count_enabled":false,)"
    R"("max_versions_per_file":10},)"
    R"("panel_layout":{"panels":[{"id":"files","side":"left","order":0,"visible":true},)"
    R"({"id":"proposals","side":"left","order":1,"visible":true},)"
    R"({"id":"toc","side":"right","order":0,"visible":false},)"
    R"({"id":"history","side":"right","order":1,"visible":false},)"
    R"({"id":"links","side":"right","order":2,"visible":false},)"
    R"({"id":"search","side":"left","order":2,"visible":false}],"leftDividers":[50.0],"rightDividers":[50.0]},)"
    R"("auto_check_updates":true,"update_check_last_time":null,"terms_accepted":false,)"
    R"("onboarding_banner_dismissed":false,"session_count":0,"first_launch_timestamp":null,)"
    R"("distill_folder":"_velna/distillations/","link_auto_update":"auto_scan","onboarding_tour_version":null,)"
    R"("onboarding_tour_completed":false,"onboarding_walkthrough_completed":false,)"
    R"("onboarding_walkthrough_step":null,"recent_projects":[],"auto_reopen_last_project":false,)"
    R"("show_history":false,"show_current_file_only":false,"account_use_case_prompted":false,)"
    R"("file_tree_auto_reveal":true,"auto_download_updates":false,"show_whats_new":true,)"
    R"("whats_new_last_seen_version":""})";

// Holds the same members, order and values as kFreshCompact, so the two have to change together.
// GoldenText compares this one with the indented writer and then reads it back, expecting the same
// fresh record.
const char* const kFreshPretty = R"({
  "show_formatting": true,
  "show_toolbar": true,
  "show_line_numbers_styled": false,
  "show_line_numbers_plain": true,
  "left_pane_width": 256,
  "right_pane_width": 288,
  "last_project_path": null,
  "auto_save": true,
  "auto_checkpoint_before_accept": false,
  "checkpoint_pruning": {
    "enabled": true,
    "max_size_mb": 50,
    "max_age_days": 5,
    "min_checkpoints": 5
  },
  "proposal_pruning": {
    "enabled": false,
    "max_size_mb": 50,
    "max_age_days": 30
  },
  "version_pruning": {
    "enabled": true,
    "recent_hours": 24,
    "daily_retention_days": 7,
    "weekly_retention_weeks": 4,
    "max_versions_per_file": 50,
    "max_total_size_mb": 100
  },
  "tab_size": 4,
  "theme": "dark",
  "spell_check": true,
  "text_size": 14,
  "font_family": "inter",
  "line_height": 1.7,
  "post_proposal_display": "all_modified",
  "default_diff_view_mode": "inline",
  "diff_color_scheme": "default",
  "claude_integration_dismissed": false,
  "auto_versioning": {
    "snapshot_on_proposal": true,
    "interval_enabled": false,
    "interval_minutes": 5,
    "on_every_save": false
  },
  "simple_version_pruning": {
    "max_age_enabled": false,
    "max_age_days": 30,
    "max_count_enabled": false,
    "max_versions_per_file": 10
  },
  "panel_layout": {
    "panels": [
      {
        "id": "files",
        "side": "left",
        "order": 0,
        "visible": true
      },
      {
        "id": "proposals",
        "side": "left",
        "order": 1,
        "visible": true
      },
      {
        "id": "toc",
        "side": "right",
        "order": 0,
        "visible": false
      },
      {
        "id": "history",
        "side": "right",
        "order": 1,
        "visible": false
      },
      {
        "id": "links",
        "side": "right",
        "order": 2,
        "visible": false
      },
      {
        "id": "search",
        "side": "left",
        "order": 2,
        "visible": false
      }
    ],
    "leftDividers": [
      50.0
    ],
    "rightDividers": [
      50.0
    ]
  },
  "auto_check_updates": true,
  "update_check_last_time": null,
  "terms_accepted": false,
  "onboarding_banner_dismissed": false,
  "session_count": 0,
  "first_launch_timestamp": null,
  "distill_folder": "_velna/distillations/",
  "link_auto_update": "auto_scan",
  "onboarding_tour_version": null,
  "onboarding_tour_completed": false,
  "onboarding_walkthrough_completed": false,
  "onboarding_walkthrough_step": null,
  "recent_projects": [],
  "auto_reopen_last_project": false,
  "show_history": false,
  "show_current_file_only": false,
  "account_use_case_prompted": false,
  "file_tree_auto_reveal": true,
  "auto_download_updates": false,
  "show_whats_new": true,
  "whats_new_last_seen_version": ""
})";

// A record far from the fresh one: nullable members set, odd plain strings,
// extreme numbers, an empty layout and two recent projects.
Preferences edited() {
  // Starts from the built-in member values, which FreshRecordHoldsEveryDefault shows to equal
  // default_preferences(). Members not assigned below therefore stay fresh, and kEditedCompact has
  // to list them with those values.
  Preferences p;
  p.show_formatting = false;
  p.left_pane_width = 0;
  // The quotes inside the path make the writer escape and the reader unescape.
  p.last_project_path = "/home/u/Notes \"1\"";
  // The braces fill the members by position: enabled, max_size_mb, max_age_days, min_checkpoints.
  // Distinct numbers would expose two members being swapped.
  p.checkpoint_pruning = {false, 1, 2, 3};
  // 4294967296 is one more than a u32 can hold, so this member has to stay wider than 32 bits
  // along the whole path of writing and reading. `tab_size` below takes the largest u32 instead.
  p.version_pruning.max_versions_per_file = 4294967296ull;
  p.tab_size = 4294967295u;
  p.theme = "";
  // A whole number checks that the writer keeps the fraction: the text must say 2.0, not 2.
  p.line_height = 2.0;
  // The tab is a single character here but appears as a backslash and a `t` in the JSON text;
  // kEditedCompact is a raw literal, so it shows those two characters.
  p.font_family = "Fira\tCode";
  // Three empty lists replace the default layout. Reading the record back must keep them empty and
  // not put the default panels in.
  p.panel_layout = PanelLayout{};
  // A negative time shows that the member is signed.
  p.update_check_last_time = -5;
  p.session_count = 12;
  p.first_launch_timestamp = 1700000000000;
  // All five nullable members are set by this function, so kEditedCompact holds no null.
  // EveryMemberCanBeSet relies on that, because a null in an update would leave the target as it
  // was.
  p.onboarding_tour_version = "2";
  p.onboarding_walkthrough_step = 3;
  p.recent_projects = {{"/home/u/Notes", "Notes", "2025-12-13T13:07:14+00:00"}, {"/tmp/b", "b", ""}};
  p.whats_new_last_seen_version = "1.0.5";
  return p;
}

// Spells out the record built by edited() and must be kept in step with it. EveryMemberCanBeSet
// also sends this text as an update, which works because an update uses the same keys as the
// stored record.
const char* const kEditedCompact =
    R"({"show_formatting":false,"show_toolbar":true,"show_line_numbers_styled":false,)"
    R"("show_line_numbers_plain":true,"left_pane_width":0,"right_pane_width":288,)"
    R"("last_project_path":"/home/u/Notes \"1\"","auto_save":true,"auto_checkpoint_before_accept":false,)"
    R"("checkpoint_pruning":{"enabled":false,"max_size_mb":1,"max_age_days":2,"min_checkpoints":3},)"
    R"("proposal_pruning":{"enabled":false,"max_size_mb":50,"max_age_days":30},)"
    R"("version_pruning":{"enabled":true,"recent_hours":24,"daily_retention_days":7,"weekly_retention_weeks":4,)"
    R"("max_versions_per_file":4294967296,"max_total_size_mb":100},)"
    R"("tab_size":4294967295,"theme":"","spell_check":true,"text_size":14,"font_family":"Fira\tCode",)"
    R"("line_height":2.0,"post_proposal_display":"all_modified","default_diff_view_mode":"inline",)"
    R"("diff_color_scheme":"default","claude_integration_dismissed":false,)"
    R"("auto_versioning":{"snapshot_on_proposal":true,"interval_enabled":false,"interval_minutes":5,)"
    R"("on_every_save":false},)"
    R"("simple_version_pruning":{"max_age_enabled":false,"max_age_days":30,"max_count_enabled":false,)"
    R"("max_versions_per_file":10},)"
    R"("panel_layout":{"panels":[],"leftDividers":[],"rightDividers":[]},)"
    R"("auto_check_updates":true,"update_check_last_time":-5,"terms_accepted":false,)"
    R"("onboarding_banner_dismissed":false,"session_count":12,"first_launch_timestamp":1700000000000,)"
    R"("distill_folder":"_velna/distillations/","link_auto_update":"auto_scan","onboarding_tour_version":"2",)"
    R"("onboarding_tour_completed":false,"onboarding_walkthrough_completed":false,)"
    R"("onboarding_walkthrough_step":3,)"
    R"("recent_projects":[{"path":"/home/u/Notes","name":"Notes","last_opened":"2025-12-13T13:07:14+00:00"},)"
    R"({"path":"/tmp/b","name":"b","last_opened":""}],"auto_reopen_last_project":false,)"
    R"("show_history":false,"show_current_file_only":false,"account_use_case_prompted":false,)"
    R"("file_tree_auto_reveal":true,"auto_download_updates":false,"show_whats_new":true,)"
    R"("whats_new_last_seen_version":"1.0.5"})";

// The fresh record as the array form: one element per member, in order.
std::string fresh_as_array(int extra_elements) {
  // Takes the values from the fresh object by name and lays them out by position. In the array
  // form the position alone says which member a value belongs to, so the keys below must follow
  // the record's order; two swapped keys would put values into the wrong members.
  auto object = json::parse_value(kFreshCompact);
  json::Value array = json::Value::array();
  for (const char* key :
       {"show_formatting", "show_toolbar", "show_line_numbers_styled", "show_line_numbers_plain",
        "left_pane_width", "right_pane_width", "last_project_path", "auto_save", "auto_checkpoint_before_accept",
        "checkpoint_pruning", "proposal_pruning", "version_pruning", "tab_size", "theme", "spell_check",
        "text_size", "font_family", "line_height", "post_proposal_display", "default_diff_view_mode",
        "diff_color_scheme", "claude_integration_dismissed", "auto_versioning", "simple_version_pruning",
        "panel_layout", "auto_check_updates", "update_check_last_time", "terms_accepted",
        "onboarding_banner_dismissed", "session_count", "first_launch_timestamp", "distill_folder",
        "link_auto_update", "onboarding_tour_version", "onboarding_tour_completed",
        "onboarding_walkthrough_completed", "onboarding_walkthrough_step", "recent_projects",
        "auto_reopen_last_project", "show_history", "show_current_file_only", "account_use_case_prompted",
        "file_tree_auto_reveal", "auto_download_updates", "show_whats_new", "whats_new_last_seen_version"}) {
    array.push_back(object->at(key));
  }
  // The padding makes an array that is too long: with one extra element, 46 members become 47
  // elements.
  for (int i = 0; i < extra_elements; ++i) array.push_back(nullptr);
  return json::to_compact(array);
}

// Builds an expected record by applying a change to a new fresh one, so a test names just the
// members that differ, and a stray change in another member still fails the comparison.
Preferences with(const std::function<void(Preferences&)>& change) {
  Preferences p = default_preferences();
  change(p);
  return p;
}

// ------------------------------------------------------------------ the fresh record

TEST(PreferencesRecord, FreshRecordHoldsEveryDefault) {
  const Preferences fresh = default_preferences();
  // The built-in member values and default_preferences() have to agree, because tests start from
  // either one. This includes the panel layout, whose own default-constructed form is empty.
  EXPECT_EQ(Preferences{}, fresh);
  // The fresh theme is `dark`, whereas a stored text without the key reads as `auto`;
  // AbsentKeysTakeTheirAbsentValues covers that other value.
  EXPECT_EQ(fresh.theme, "dark");
  EXPECT_EQ(fresh.panel_layout, default_panel_layout());
  EXPECT_EQ(fresh.version_pruning, VersionPruningSettings{});
  EXPECT_FALSE(fresh.last_project_path.has_value());
  EXPECT_TRUE(fresh.recent_projects.empty());
}

TEST(PreferencesRecord, GoldenText) {
  // Text is compared first and reading second. A round trip alone would miss a renamed or
  // reordered key if writer and reader changed in the same way.
  EXPECT_EQ(serialize_preferences_compact(default_preferences()), kFreshCompact);
  EXPECT_EQ(serialize_preferences_pretty(default_preferences()), kFreshPretty);
  EXPECT_EQ(serialize_preferences_compact(edited()), kEditedCompact);

  // The same texts read back to the same records.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, Preferences>>{
           {kFreshCompact, default_preferences()},
           {kFreshPretty, default_preferences()},
           {kEditedCompact, edited()},
           {serialize_preferences_pretty(edited()), edited()},
           {fresh_as_array(0), default_preferences()},
       }) {
    // The rows cover the compact, indented and array forms. The edited record's indented text has
    // no literal of its own, so that row proves only that writer and reader agree.
    auto r = deserialize_preferences(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
}

TEST(PreferencesRecord, NonFiniteLineHeightIsWrittenAsNull) {
  Preferences p;
  // JSON has no number for infinity, so the writer falls back to null and the text stays valid
  // JSON.
  p.line_height = std::numeric_limits<double>::infinity();
  // The comma in the searched text makes sure that null is the complete value of this key and that
  // another member follows.
  EXPECT_NE(serialize_preferences_compact(p).find(R"("line_height":null,)"), std::string::npos);
}

// ------------------------------------------------------------------ reading stored text

struct ReadCase {
  std::string text;
  // The full record is expected, including the members that the text does not mention.
  Preferences expected;
};

TEST(PreferencesRecord, AbsentKeysTakeTheirAbsentValues) {
  // The theme is the one member whose value for an absent key differs from the fresh record. Cases
  // that expect default_preferences() therefore have to give `"theme":"dark"` in their text.
  const auto absent_theme = with([](Preferences& p) { p.theme = "auto"; });
  const std::vector<ReadCase> cases = {
      {"{}", absent_theme},
      {"[]", absent_theme},
      {" \r\n\t{ } \n", absent_theme},
      {R"({"theme":"dark"})", default_preferences()},
      // Key matching is exact: another case is an unknown key.
      {R"({"Theme":"light"})", absent_theme},
      // Unknown keys are skipped whatever they hold; integers read as f64.
      {R"({"extra":{"deep":[1,[2,{"x":null}]]},"line_height":2,"theme":"x","more":"y"})",
       with([](Preferences& p) {
         // Only the known keys between the two unknown ones take effect. Skipping `extra` has to
         // consume its whole nested value, or `line_height` after it would be misread.
         p.line_height = 2.0;
         p.theme = "x";
       })},
      // Nullable members read null as none.
      {R"({"last_project_path":null,"onboarding_walkthrough_step":null,"update_check_last_time":null,)"
       R"("first_launch_timestamp":null,"onboarding_tour_version":null,"theme":"dark"})",
       default_preferences()},
      // A short array leaves the rest at their absent values.
      {R"([false, true, true, true, 1, 2, "/p"])", with([](Preferences& p) {
         // Seven elements fill the first seven members. The second and fourth are true, which is
         // already their fresh value, so no change is listed for them.
         p.show_formatting = false;
         p.show_line_numbers_styled = true;
         p.left_pane_width = 1;
         p.right_pane_width = 2;
         p.last_project_path = "/p";
         // The theme is the fourteenth member, beyond the seven elements given, so it takes its
         // absent value.
         p.theme = "auto";
       })},
      // A present settings object reads with that record's own defaults.
      {R"({"theme":"dark","checkpoint_pruning":{"enabled":false},"auto_versioning":[false]})",
       with([](Preferences& p) {
         // Only `enabled` changes; the other three members keep 50, 5 and 5. The array `[false]`
         // does the same by position, reaching just the first member of the versioning settings.
         p.checkpoint_pruning.enabled = false;
         p.auto_versioning.snapshot_on_proposal = false;
       })},
      {R"({"theme":"dark","version_pruning":[false,1,2,3,4,5],"recent_projects":[["/a","a","t"]]})",
       with([](Preferences& p) {
         // All six values are given because this record does not fill gaps: an object lacking
         // `enabled` is an error in ReadErrorsRejectTheWholeText.
         p.version_pruning = {false, 1, 2, 3, 4, 5};
         p.recent_projects = {{"/a", "a", "t"}};
       })},
  };
  // This goes through the text reader alone; the value reader for updates follows other rules for
  // absent and null members and has its own tests.
  for (const auto& c : cases) {
    auto r = deserialize_preferences(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Unknown keys are gone at the next write; a whole line height keeps ".0".
  auto r = deserialize_preferences(R"({"extra":1,"line_height":2})");
  ASSERT_TRUE(r.ok());
  // Reading and writing again shows that the record keeps no trace of unknown keys, so text from a
  // program with more members loses them when it is saved here.
  const std::string written = serialize_preferences_compact(*r);
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find(R"("line_height":2.0,)"), std::string::npos);
}

using ErrorCase = testing::ReadErrorCase;

TEST(PreferencesRecord, ReadErrorsRejectTheWholeText) {
  const std::vector<ErrorCase> cases = {
      {R"({"theme":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"tab_size":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"tab_size":4.5})", "invalid type: floating point `4.5`, expected u32 at line 1 column 15"},
      {R"({"tab_size":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"update_check_last_time":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 29"},
      {R"({"update_check_last_time":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 45"},
      {R"({"line_height":"1.7"})", "invalid type: string \"1.7\", expected f64 at line 1 column 20"},
      {R"({"auto_save":true,"auto_save":true})", "duplicate field `auto_save` at line 1 column 29"},
      {R"({"version_pruning":{}})", "missing field `enabled` at line 1 column 21"},
      {R"({"checkpoint_pruning":null})",
       "invalid type: null, expected struct CheckpointPruningSettings at line 1 column 26"},
      {R"({"panel_layout":{"panels":[]}})", "missing field `leftDividers` at line 1 column 29"},
      {R"({"recent_projects":{}})", "invalid type: map, expected a sequence at line 1 column 19"},
      {R"({"recent_projects":[{"path":"/a","name":"a"}]})", "missing field `last_opened` at line 1 column 44"},
      {"\"dark\"", "invalid type: string \"dark\", expected struct Preferences at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct Preferences at line 1 column 1"},
      {"true", "invalid type: boolean `true`, expected struct Preferences at line 1 column 4"},
      {"null", "invalid type: null, expected struct Preferences at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\n  \"show_formatting\": true,\n  \"tab_size\": \"4\"\n}",
       "invalid type: string \"4\", expected u32 at line 3 column 17"},
      {"{\n  \"show_formatting\": true,\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_preferences(c.text);
    // One wrong member gives an error and no record at all, so a caller never sees the members
    // that had been read before it.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // One element more than the record has members.
  auto long_array = deserialize_preferences(fresh_as_array(1));
  ASSERT_FALSE(long_array.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The column is left out because it depends on the length of the whole array text.
  EXPECT_EQ(long_array.error().rfind("trailing characters at line 1 column ", 0), 0u) << long_array.error();
}

TEST(PreferencesRecord, FieldKeysMatchExactly) {
  // The numbers are zero-based positions in the record, the same order as in the array form: 0 is
  // the first member and 45 the last of 46. Inserting a member shifts the index of those behind
  // it.
  EXPECT_EQ(match_preferences_field("show_formatting"), std::optional<std::size_t>(0));
  EXPECT_EQ(match_preferences_field("theme"), std::optional<std::size_t>(13));
  EXPECT_EQ(match_preferences_field("panel_layout"), std::optional<std::size_t>(24));
  EXPECT_EQ(match_preferences_field("whats_new_last_seen_version"), std::optional<std::size_t>(45));
  // Case and surrounding spaces are not forgiven, and a key of a nested record, such as
  // `leftDividers`, is unknown at this level.
  for (const char* key : {"Theme", " theme", "theme ", "", "leftDividers", "preferences"}) {
    EXPECT_FALSE(match_preferences_field(key).has_value()) << key;
  }
}

// ------------------------------------------------------------------ the update

// The record an update is merged into: nothing at its fresh value where an
// update could be mistaken for a reset.
Preferences stored() {
  Preferences p = edited();
  // Each of these values differs from the defaults 50 and 30 and from a disabled state, so an
  // update that wrongly kept stored values would show. The next line does the same for the
  // versioning settings.
  p.proposal_pruning = {true, 7, 8};
  p.auto_versioning = {false, true, 60, true};
  // edited() leaves the layout empty. It is filled again here so that an update carrying an empty
  // panel list has something to remove.
  p.panel_layout = default_panel_layout();
  return p;
}

struct MergeCase {
  std::string argument;
  // Describes the difference from stored(), not a full record. It runs on a second copy of that
  // record, so members it does not touch are checked as unchanged.
  std::function<void(Preferences&)> expected_change;
};

TEST(PreferencesUpdate, MergesOnlyWhatTheUpdateCarries) {
  // Used where the update must have no effect; the comparison then demands that the record equals
  // stored() in full.
  const auto unchanged = [](Preferences&) {};
  json::Value nulls = json::Value::array();
  // The array form of an update needs exactly 46 elements, one per member, so a null is how it
  // says that a member is left alone. An empty array will not do here, although the stored record
  // accepts one.
  for (int i = 0; i < 46; ++i) nulls.push_back(nullptr);
  const std::vector<MergeCase> cases = {
      {"{}", unchanged},
      {R"({"show_formatting":null,"theme":null,"checkpoint_pruning":null,"panel_layout":null,)"
       R"("recent_projects":null,"line_height":null,"tab_size":null})",
       unchanged},
      // The array form: one null per member.
      {json::to_compact(nulls), unchanged},
      // Null never clears a nullable member.
      {R"({"last_project_path":null,"update_check_last_time":null,"first_launch_timestamp":null,)"
       R"("onboarding_tour_version":null,"onboarding_walkthrough_step":null})",
       unchanged},
      // A value sets one; unknown keys are ignored whatever they hold.
      {R"({"tab_size":2,"not_a_preference":[1,{"x":null}],"Theme":"light"})",
       [](Preferences& p) { p.tab_size = 2; }},
      {R"({"last_project_path":"","onboarding_walkthrough_step":0,"update_check_last_time":-9223372036854775808,)"
       R"("first_launch_timestamp":9223372036854775807,"onboarding_tour_version":"3"})",
       [](Preferences& p) {
         // An empty string is a value and replaces the stored path; the same holds for the step 0
         // below. Testing for emptiness or zero to find out whether a member was sent would break
         // these cases.
         p.last_project_path = "";
         p.onboarding_walkthrough_step = 0;
         // This and the next line take both ends of the i64 range, which must arrive without
         // rounding; a double could not hold INT64_MAX exactly.
         p.update_check_last_time = INT64_MIN;
         p.first_launch_timestamp = INT64_MAX;
         p.onboarding_tour_version = "3";
       }},
      // Plain strings are taken as they are; nothing is compared or clamped.
      {R"({"theme":"","font_family":"Comic","link_auto_update":"never","left_pane_width":4294967295,)"
       R"("line_height":2,"session_count":0})",
       [](Preferences& p) {
         // The empty theme is stored as given and does not fall back to `dark` or `auto`.
         p.theme = "";
         p.font_family = "Comic";
         p.link_auto_update = "never";
         p.left_pane_width = 4294967295u;
         p.line_height = 2.0;
         // A count below the stored 12 is accepted, since the merge does not require it to grow.
         p.session_count = 0;
       }},
      // Nested records are replaced whole: a partial object takes the
      // record's defaults, never the stored values.
      {R"({"checkpoint_pruning":{"enabled":false}})",
       [](Preferences& p) { p.checkpoint_pruning = {false, 50, 5, 5}; }},
      {R"({"proposal_pruning":[],"auto_versioning":{"on_every_save":false}})",
       [](Preferences& p) {
         // The empty array turns the stored {true, 7, 8} into the record's defaults. Merging
         // member by member would have left 7 and 8 in place.
         p.proposal_pruning = {false, 50, 30};
         // Only on_every_save was sent, yet the stored {false, true, 60, true} becomes {true,
         // false, 5, false}. The interface therefore has to send each member of a nested record
         // that it wants to keep.
         p.auto_versioning = {true, false, 5, false};
       }},
      {R"({"version_pruning":[false,0,0,0,0,0],"simple_version_pruning":{"max_count_enabled":true}})",
       [](Preferences& p) {
         // Zeros are taken literally and not raised to a minimum or read as unset. All six are
         // present because this record has to be complete in updates as well.
         p.version_pruning = {false, 0, 0, 0, 0, 0};
         // Only max_count_enabled is given; the other three members come out as false, 30 and 10.
         p.simple_version_pruning = {false, 30, true, 10};
       }},
      {R"({"panel_layout":{"panels":[],"leftDividers":[],"rightDividers":[10]}})",
       [](Preferences& p) { p.panel_layout = PanelLayout{{}, {}, {10.0}}; }},
      // The recent-project list is replaced whole, or emptied.
      {R"({"recent_projects":[]})", [](Preferences& p) { p.recent_projects.clear(); }},
      {R"({"recent_projects":[{"path":"/c","name":"c","last_opened":"now","x":1}]})",
       [](Preferences& p) { p.recent_projects = {{"/c", "c", "now"}}; }},
  };
  // The argument is parsed and then read as an update, in two steps that can each fail. Reading
  // does not touch the record; only apply_preferences_update changes it, so a rejected update
  // leaves it intact.
  for (const auto& c : cases) {
    auto parsed = json::parse_value(c.argument);
    ASSERT_TRUE(parsed.ok()) << c.argument;
    auto update = preferences_update_from_value(*parsed);
    ASSERT_TRUE(update.ok()) << c.argument << ": " << update.error();
    // Each case gets its own stored record, so changes from one case cannot carry over into the
    // next.
    Preferences actual = stored();
    // The update is moved in and must not be used afterwards, as its strings and lists may have
    // been handed to the record.
    apply_preferences_update(actual, std::move(*update));
    Preferences expected = stored();
    c.expected_change(expected);
    EXPECT_EQ(actual, expected) << c.argument;
  }
}

TEST(PreferencesUpdate, EveryMemberCanBeSet) {
  // Each member of the edited record, sent as an update, lands in a fresh one.
  auto parsed = json::parse_value(kEditedCompact);
  // The parse result has to be checked before it is dereferenced for the reader.
  ASSERT_TRUE(parsed.ok());
  auto update = preferences_update_from_value(*parsed);
  ASSERT_TRUE(update.ok()) << update.error();
  Preferences p = default_preferences();
  apply_preferences_update(p, std::move(*update));
  // Full equality works because no member of the edited text is null. A member that the merge
  // forgot would keep its fresh value and fail here, provided that edited() changes it.
  EXPECT_EQ(p, edited());

  // The array form with every member does the same, except that its nulls
  // leave the nullable members as they were.
  auto as_array = json::parse_value(fresh_as_array(0));
  ASSERT_TRUE(as_array.ok());
  auto from_array = preferences_update_from_value(*as_array);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  // The direction is reversed: the edited record receives the fresh values, so the members that
  // hold on to their edited values stand out.
  Preferences q = edited();
  apply_preferences_update(q, std::move(*from_array));
  const Preferences was = edited();
  // Expects a fresh record with the five nullable members carried over from before the update.
  // Sending null cannot clear them, so resetting one to none is not possible through an update.
  EXPECT_EQ(q, with([&](Preferences& expected) {
              expected.last_project_path = was.last_project_path;
              expected.update_check_last_time = was.update_check_last_time;
              expected.first_launch_timestamp = was.first_launch_timestamp;
              expected.onboarding_tour_version = was.onboarding_tour_version;
              expected.onboarding_walkthrough_step = was.onboarding_walkthrough_step;
            }));
}

TEST(PreferencesUpdate, ReadErrors) {
  json::Value long_array = json::Value::array();
  // 47 nulls are one more than the record has members. Null suits each member, so the length is
  // the only thing wrong.
  for (int i = 0; i < 47; ++i) long_array.push_back(nullptr);
  // Messages have no position, as the value reader works on parsed data. 4.0 is refused for a u32
  // although it is whole, since the written form decides the type, and 1e3 is reported as
  // `1000.0`. `auto_save` is reported although `theme` stands first in the text. In the array form
  // elements are checked before the length: `[1]` fails on its type, while `[true, false]` gets
  // through its elements and fails on length 2.
  const std::vector<ErrorCase> cases = {
      {R"({"tab_size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"tab_size":4.0})", "invalid type: floating point `4.0`, expected u32"},
      {R"({"tab_size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"update_check_last_time":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"first_launch_timestamp":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"line_height":"2"})", "invalid type: string \"2\", expected f64"},
      {R"({"spell_check":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"last_project_path":5})", "invalid type: integer `5`, expected a string"},
      // Members are taken in key order: the first wrong key reports.
      {R"({"theme":1,"auto_save":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"version_pruning":{"enabled":true,"recent_hours":24,"daily_retention_days":7,)"
       R"("weekly_retention_weeks":4,"max_versions_per_file":50}})",
       "missing field `max_total_size_mb`"},
      {R"({"checkpoint_pruning":true})", "invalid type: boolean `true`, expected struct CheckpointPruningSettings"},
      {R"({"panel_layout":{}})", "missing field `panels`"},
      {R"({"panel_layout":"default"})", "invalid type: string \"default\", expected struct PanelLayout"},
      {R"({"recent_projects":{}})", "invalid type: map, expected a sequence"},
      {R"({"recent_projects":[{"path":"/a","name":"a","last_opened":null}]})",
       "invalid type: null, expected a string"},
      {"null", "invalid type: null, expected struct PreferencesUpdate"},
      {"true", "invalid type: boolean `true`, expected struct PreferencesUpdate"},
      {"3", "invalid type: integer `3`, expected struct PreferencesUpdate"},
      {R"("x")", "invalid type: string \"x\", expected struct PreferencesUpdate"},
      {"[]", "invalid length 0, expected struct PreferencesUpdate with 46 elements"},
      {"[true, false]", "invalid length 2, expected struct PreferencesUpdate with 46 elements"},
      {"[1]", "invalid type: integer `1`, expected a boolean"},
      {json::to_compact(long_array), "invalid length 47, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_value(c.text);
    // Each text is valid JSON, so a failure further down comes from the update reader and not from
    // the parser.
    ASSERT_TRUE(parsed.ok()) << c.text;
    auto r = preferences_update_from_value(*parsed);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace velna
