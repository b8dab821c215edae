// The panel layout and recent-project records: the default layout, their
// exact text, and the readers that require every member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/layout_records.hpp"

namespace velna {
namespace {

// The raw string pieces join into one line without spaces, because the compact writer's output is
// compared with it byte for byte. Panels stand in stored order, not grouped by side: `search`
// comes last yet has order 2 on the left, after `files` at 0 and `proposals` at 1. The text also
// serves as reader input, so a changed default layout has to be entered here and in
// kDefaultLayoutPretty.
const char* const kDefaultLayoutCompact =
    R"({"panels":[{"id":"files","side":"left","order":0,"visible":true},)"
    R"({"id":"proposals","side":"left","order":1,"visible":true},)"
    R"({"id":"toc","side":"right","order":0,"visible":false},)"
    R"({"id":"history","side":"right","order":1,"visible":false},)"
    R"({"id":"links","side":"right","order":2,"visible":false},)"
    R"({"id":"search","side":"left","order":2,"visible":false}],)"
    R"("leftDividers":[50.0],"rightDividers":[50.0]})";

// The indented form uses two spaces per level and gives each list element its own line, even a
// lone divider. The literal opens directly at the brace and ends at the last one, since a line
// break at either end would become part of the expected text.
const char* const kDefaultLayoutPretty = R"({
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
})";

TEST(LayoutRecords, DefaultLayoutText) {
  const PanelLayout layout = default_panel_layout();
  EXPECT_EQ(serialize_panel_layout(layout), kDefaultLayoutCompact);
  EXPECT_EQ(serialize_panel_layout_pretty(layout), kDefaultLayoutPretty);

  // Crossing the two forms covers both ways in: the indented text goes straight to the text
  // reader, while the compact text is parsed first and then handed to the value reader. Both have
  // to arrive at the record the writers started from.
  auto from_text = deserialize_panel_layout(kDefaultLayoutPretty);
  // ASSERT leaves the test here on failure, so the dereference below is reached only with a record
  // present; the reader's message goes into the failure output.
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(*from_text, layout);
  auto parsed = json::parse_value(kDefaultLayoutCompact);
  ASSERT_TRUE(parsed.ok());
  auto from_value = panel_layout_from_value(*parsed);
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, layout);
}

TEST(LayoutRecords, RecordsWrittenInMemberOrder) {
  // The values sit at the edges of what the writer handles: a quote that must be escaped, an empty
  // string that is still written, and 4294967295, the largest u32, which would turn negative if it
  // passed through a signed 32-bit integer.
  const PanelConfig panel{"a\"b", "", 4294967295u, true};
  EXPECT_EQ(serialize_panel_config(panel), R"({"id":"a\"b","side":"","order":4294967295,"visible":true})");
  EXPECT_EQ(serialize_panel_config_pretty(panel),
            "{\n  \"id\": \"a\\\"b\",\n  \"side\": \"\",\n  \"order\": 4294967295,\n  \"visible\": true\n}");

  const RecentProject project{"/home/u/Notes 2", "Notes 2", "2025-12-13T13:07:14.250+00:00"};
  EXPECT_EQ(serialize_recent_project(project),
            R"({"path":"/home/u/Notes 2","name":"Notes 2","last_opened":"2025-12-13T13:07:14.250+00:00"})");
  EXPECT_EQ(serialize_recent_project_pretty(project),
            "{\n  \"path\": \"/home/u/Notes 2\",\n  \"name\": \"Notes 2\",\n"
            "  \"last_opened\": \"2025-12-13T13:07:14.250+00:00\"\n}");

  // The interface's session text is written only when there is one, and
  // comes back byte for byte, whichever form it was read from.
  RecentProject with_session = project;
  // The session is itself JSON but is held as a string, so the writer must not embed it as an
  // object. Each inner quote gains a backslash: `{"panes"` becomes `{\"panes\"` inside the outer
  // quotes.
  with_session.session = R"({"panes":[{"tabs":["a.md"]}]})";
  EXPECT_EQ(serialize_recent_project(with_session),
            R"({"path":"/home/u/Notes 2","name":"Notes 2","last_opened":"2025-12-13T13:07:14.250+00:00",)"
            R"("session":"{\"panes\":[{\"tabs\":[\"a.md\"]}]}"})");
  for (const std::string& text : {serialize_recent_project(with_session), serialize_recent_project_pretty(with_session)}) {
    auto back = deserialize_recent_project(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, with_session);
  }
  // The session is the fourth element and may be left off the array form: three elements are
  // accepted and leave it unset. Two are too few, as RecentProjectErrors shows.
  auto three = deserialize_recent_project(R"(["/a","a","t"])");
  ASSERT_TRUE(three.ok()) << three.error();
  EXPECT_FALSE(three->session.has_value());

  // A default-constructed PanelLayout has three empty lists and is not the same as
  // default_panel_layout(), which fills them. Empty lists are still written, because the readers
  // require all three keys.
  const PanelLayout empty;
  EXPECT_EQ(serialize_panel_layout(empty), R"({"panels":[],"leftDividers":[],"rightDividers":[]})");
  // In the indented form an empty list stays `[]` on its key's line and is not opened over two
  // lines.
  EXPECT_EQ(serialize_panel_layout_pretty(empty),
            "{\n  \"panels\": [],\n  \"leftDividers\": [],\n  \"rightDividers\": []\n}");
}

// Each text read by the text reader and, parsed, by the value reader.
struct LayoutCase {
  const char* text;
  // The whole record is compared, so a member that was dropped, reordered within a list or
  // replaced by a default makes the case fail.
  PanelLayout expected;
};

TEST(LayoutRecords, LayoutReadsAsGivenAndKeepsWhatTheInterfaceStored) {
  // The last case also mixes shapes: the dividers come before the panels, an unknown key is
  // skipped, and one panel is an array while the next is an object with its keys reversed. Array
  // elements are matched by position and object members by name.
  const std::vector<LayoutCase> cases = {
      // Empty lists stay empty; the default is not put back.
      {R"({"panels":[],"leftDividers":[],"rightDividers":[]})", PanelLayout{}},
      {"[[], [], []]", PanelLayout{}},
      // Integers read as the same f64; any side text and repeated ids are kept.
      {R"({"rightDividers":[1.5e300],"leftDividers":[50,-0.25,33],"ignored":{"x":[1]},)"
       R"("panels":[["files","top",3,false],{"visible":true,"order":0,"side":"","id":"files"}]})",
       PanelLayout{{{"files", "top", 3, false}, {"files", "", 0, true}}, {50.0, -0.25, 33.0}, {1.5e300}}},
  };
  // Each text takes both routes, and both results are checked against the same expected record, so
  // the two readers cannot drift apart on these inputs.
  for (const auto& c : cases) {
    auto t = deserialize_panel_layout(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text;
    auto parsed = json::parse_value(c.text);
    ASSERT_TRUE(parsed.ok());
    auto v = panel_layout_from_value(*parsed);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.expected) << c.text;
  }
  // Whole-number dividers are written back with their fraction.
  auto t = deserialize_panel_layout(R"({"panels":[],"leftDividers":[50],"rightDividers":[0]})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(serialize_panel_layout(*t), R"({"panels":[],"leftDividers":[50.0],"rightDividers":[0.0]})");
}

TEST(LayoutRecords, ListsReadEveryElementInOrder) {
  // The array and object forms can be mixed within one list, as the shape is decided for each
  // element. `["toc","right",0,false]` fills id, side, order and visible in that order.
  auto panels = deserialize_panel_config_list(R"([["toc","right",0,false],{"id":"x","side":"l","order":1,"visible":true}])");
  ASSERT_TRUE(panels.ok()) << panels.error();
  EXPECT_EQ(*panels, (std::vector<PanelConfig>{{"toc", "right", 0, false}, {"x", "l", 1, true}}));

  // The expected projects name three members and leave the session unset, so equality also proves
  // that a missing session reads as none in both the object and the array form.
  auto parsed = json::parse_value(R"([{"path":"/a","name":"a","last_opened":""},["/b","b","t"]])");
  ASSERT_TRUE(parsed.ok());
  auto projects = recent_project_list_from_value(*parsed);
  ASSERT_TRUE(projects.ok()) << projects.error();
  EXPECT_EQ(*projects, (std::vector<RecentProject>{{"/a", "a", ""}, {"/b", "b", "t"}}));

  // An empty list is a valid result and not an error, so callers have to tell it apart from a
  // failed read through ok().
  auto empty = deserialize_recent_project_list("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// `message` is the value reader's text; the text reader adds `at`.
struct LayoutErrorCase {
  const char* text;
  std::string message;
  // The position begins with its own space because it is appended directly to the message.
  std::string at;
};

// Takes the two readers of one type as callables, so that a single table checks both. The text
// reader must give message plus position, and the value reader the message alone, since a parsed
// value no longer carries line and column.
template <class ReadText, class ReadValue>
void expect_errors(ReadText read_text, ReadValue read_value, const std::vector<LayoutErrorCase>& cases) {
  for (const auto& c : cases) {
    auto t = read_text(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error(), c.message + c.at) << c.text;
    // The text has to parse as JSON for the value reader to get its turn. Malformed text therefore
    // cannot stand in these tables.
    auto parsed = json::parse_value(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    auto v = read_value(*parsed);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error(), c.message) << c.text;
  }
}

TEST(LayoutRecords, LayoutRequiresEveryMember) {
  // A missing field is reported at the closing brace, the first point where its absence is
  // certain: `{"panels":[]}` is 13 characters long, hence column 13. A wrong scalar is reported at
  // its last character, and a map where a list is expected one column before its brace.
  // `leftdividers` counts as an unknown key, so it neither supplies nor duplicates `leftDividers`.
  expect_errors(deserialize_panel_layout, panel_layout_from_value,
                {
                    {"{}", "missing field `panels`", " at line 1 column 2"},
                    {R"({"panels":[]})", "missing field `leftDividers`", " at line 1 column 13"},
                    {R"({"panels":[],"leftdividers":[],"leftDividers":[]})", "missing field `rightDividers`",
                     " at line 1 column 49"},
                    {"[[], []]", "invalid length 2, expected struct PanelLayout with 3 elements",
                     " at line 1 column 8"},
                    {"null", "invalid type: null, expected struct PanelLayout", " at line 1 column 4"},
                    {R"({"panels":{},"leftDividers":[],"rightDividers":[]})",
                     "invalid type: map, expected a sequence", " at line 1 column 10"},
                    {R"({"panels":[],"leftDividers":[null],"rightDividers":[]})",
                     "invalid type: null, expected f64", " at line 1 column 33"},
                    {R"({"panels":[],"leftDividers":["50"],"rightDividers":[]})",
                     "invalid type: string \"50\", expected f64", " at line 1 column 33"},
                    {R"({"panels":[["files","left",0,true],{"id":"a","side":"left","order":-1,"visible":true}],)"
                     R"("leftDividers":[],"rightDividers":[]})",
                     "invalid value: integer `-1`, expected u32", " at line 1 column 69"},
                });
}

TEST(LayoutRecords, PanelConfigErrors) {
  // The two kinds of number error differ: 1.5 has the wrong type for a u32, while 4294967296 is an
  // integer but one above the largest u32, so its value is invalid.
  expect_errors(deserialize_panel_config, panel_config_from_value,
                {
                    {R"(["files", "left", 0])", "invalid length 3, expected struct PanelConfig with 4 elements",
                     " at line 1 column 20"},
                    {R"({"id":"a","side":"left","order":1.5,"visible":true})",
                     "invalid type: floating point `1.5`, expected u32", " at line 1 column 35"},
                    {R"({"id":"a","side":"left","order":4294967296,"visible":true})",
                     "invalid value: integer `4294967296`, expected u32", " at line 1 column 42"},
                    {R"({"id":"a","side":null,"order":1,"visible":true})", "invalid type: null, expected a string",
                     " at line 1 column 21"},
                    {R"({"id":"a","side":"left","order":1,"visible":"yes"})",
                     "invalid type: string \"yes\", expected a boolean", " at line 1 column 49"},
                    {R"({"id":"a","side":"left","order":1})", "missing field `visible`", " at line 1 column 34"},
                    {"7", "invalid type: integer `7`, expected struct PanelConfig", " at line 1 column 1"},
                });
  // An overlong array is kept out of the table because the readers word it differently. The text
  // reader stops at the fifth element, at column 17, without knowing how many follow; the value
  // reader already knows the length and reports 5.
  auto long_text = deserialize_panel_config(R"(["a","b",1,true,5])");
  ASSERT_FALSE(long_text.ok());
  EXPECT_EQ(long_text.error(), "trailing characters at line 1 column 17");
  auto long_value = panel_config_from_value(json::Value::array({"a", "b", 1, true, 5}));
  ASSERT_FALSE(long_value.ok());
  EXPECT_EQ(long_value.error(), "invalid length 5, expected fewer elements in array");
  // A repeated key is refused even when both values agree. The position is the end of the second
  // `"id"`, column 14, so its value has not been read yet.
  auto dup = deserialize_panel_config(R"({"id":"a","id":"a","side":"l","order":0,"visible":true})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "duplicate field `id` at line 1 column 14");
}

TEST(LayoutRecords, RecentProjectErrors) {
  // `last_opened` is the field reported missing although the session is absent too, because only
  // the session is optional. The length message still counts it, hence 4 elements.
  expect_errors(deserialize_recent_project, recent_project_from_value,
                {
                    {R"({"path":"/a","name":"a"})", "missing field `last_opened`", " at line 1 column 24"},
                    {R"({"path":"/a","name":"a","last_opened":null})", "invalid type: null, expected a string",
                     " at line 1 column 42"},
                    {R"(["/a","a"])", "invalid length 2, expected struct RecentProject with 4 elements",
                     " at line 1 column 10"},
                    {R"("/a")", "invalid type: string \"/a\", expected struct RecentProject", " at line 1 column 4"},
                });
  // A map at the top level is refused before any character is consumed, which gives column 0. In
  // the second case the first project is complete, yet the incomplete one after it fails the whole
  // list.
  expect_errors(deserialize_recent_project_list, recent_project_list_from_value,
                {
                    {R"({"path":"/a","name":"a","last_opened":""})", "invalid type: map, expected a sequence",
                     " at line 1 column 0"},
                    {R"([{"path":"/a","name":"a","last_opened":""},{"path":"/b","name":"b"}])",
                     "missing field `last_opened`", " at line 1 column 67"},
                });
}

}  // namespace
}  // namespace velna
