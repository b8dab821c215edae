// The JSON text conventions every stored file and reply follows: layouts,
// escapes, numbers, date-times, record rules and the messages of failed reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/json/codec.hpp"
#include "support/read_errors.hpp"

namespace velna {
namespace {

using json::field;

// Has no catch-all value, so a text outside red, green and blue fails the read and the message
// lists the accepted spellings. Status is the contrasting case.
enum class Color { Red, Green, Blue };
// Unknown doubles as the catch-all: it is passed as the extra last argument of the enumeration, so
// an unmatched text reads as Unknown instead of failing.
enum class Status { Pending, Done, Unknown };

struct Inner {
  std::string name;
  std::vector<std::string> tags;
};

// The optional members sit at the start, middle and end so that leaving them out exercises comma
// placement at both edges. Only the outer two are omitted when empty; the middle one is written as
// null.
struct Sample {
  std::optional<std::string> first;
  std::uint32_t count = 0;
  std::optional<std::string> middle;
  double ratio = 0;
  Color color = Color::Red;
  std::optional<std::string> last;
};

// Mixes a plain member, one with a fallback and a plain one after it, which lets the array-form
// tests show a default being used before the read fails on the next member.
struct WithDefaults {
  std::string id;
  std::uint64_t size = 0;
  bool flag = false;
};

struct Outer {
  Inner entry;
};

struct Stamp {
  DateTime at;
};

struct Line {
  std::uint64_t line = 0;
};

// Described under the name "Config", not the C++ type name, so error messages say "struct Config".
// Its single member also brings out the singular "1 element" wording.
struct Config1 {
  std::optional<std::string> root_path;
};

struct Holder {
  Status status = Status::Pending;
  std::map<std::string, std::uint32_t> counts;
};

// The tag parameter exists only to select the overload for a type; its value is unused. The texts
// given here are the exact, case-sensitive spellings used for both writing and reading.
constexpr auto json_desc(json::Type<Color>) {
  return json::enumeration<Color>("Color", {{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}});
}
constexpr auto json_desc(json::Type<Status>) {
  return json::enumeration<Status>(
      "Status", {{Status::Pending, "pending"}, {Status::Done, "done"}, {Status::Unknown, "unknown"}},
      Status::Unknown);
}
constexpr auto json_desc(json::Type<Inner>) {
  return json::record<Inner>("Inner", field("name", &Inner::name), field("tags", &Inner::tags));
}
// The order of the fields here is the order members are written in and the order of positions in
// the array form. It matches the struct, but reordering this list is what would change the output.
constexpr auto json_desc(json::Type<Sample>) {
  return json::record<Sample>("Sample", field("first", &Sample::first).omit_none(),
                              field("count", &Sample::count), field("middle", &Sample::middle),
                              field("ratio", &Sample::ratio), field("color", &Sample::color),
                              field("last", &Sample::last).omit_none());
}
constexpr auto json_desc(json::Type<WithDefaults>) {
  return json::record<WithDefaults>(
      "WithDefaults", field("id", &WithDefaults::id),
      field("size", &WithDefaults::size).or_default([] { return std::uint64_t{5}; }),
      field("flag", &WithDefaults::flag));
}
constexpr auto json_desc(json::Type<Outer>) {
  return json::record<Outer>("Outer", field("entry", &Outer::entry));
}
constexpr auto json_desc(json::Type<Stamp>) { return json::record<Stamp>("Stamp", field("at", &Stamp::at)); }
constexpr auto json_desc(json::Type<Line>) {
  // Changes only the type name shown in number errors: a bad value reports "expected usize".
  return json::record<Line>("Line", field("line", &Line::line).named_number("usize"));
}
constexpr auto json_desc(json::Type<Config1>) {
  return json::record<Config1>("Config", field("root_path", &Config1::root_path));
}
constexpr auto json_desc(json::Type<Holder>) {
  return json::record<Holder>("Holder", field("status", &Holder::status), field("counts", &Holder::counts));
}

// ------------------------------------------------------------------ writing

TEST(JsonWrite, PrettyLayoutNestsOnTheKeyLine) {
  const Outer o{{"a", {"x", "y"}}};
  EXPECT_EQ(json::to_pretty(o),
            "{\n  \"entry\": {\n    \"name\": \"a\",\n    \"tags\": [\n      \"x\",\n      \"y\"\n    ]\n  }\n}");
  EXPECT_EQ(json::to_compact(o), R"({"entry":{"name":"a","tags":["x","y"]}})");
}

TEST(JsonWrite, EmptyListAndMapStayOnTheKeyLine) {
  const Holder h{Status::Done, {}};
  EXPECT_EQ(json::to_pretty(h), "{\n  \"status\": \"done\",\n  \"counts\": {}\n}");
  const Inner i{"n", {}};
  EXPECT_EQ(json::to_pretty(i), "{\n  \"name\": \"n\",\n  \"tags\": []\n}");
}

TEST(JsonWrite, OmittedMembersLeaveNoDanglingComma) {
  // Starts with first and last empty, so count has to open the object without a leading comma and
  // color has to close it without a trailing one. Setting both afterwards checks that the same
  // members return in their places.
  Sample s;
  s.count = 3;
  s.ratio = 0.5;
  EXPECT_EQ(json::to_compact(s), R"({"count":3,"middle":null,"ratio":0.5,"color":"red"})");
  EXPECT_EQ(json::to_pretty(s),
            "{\n  \"count\": 3,\n  \"middle\": null,\n  \"ratio\": 0.5,\n  \"color\": \"red\"\n}");
  s.first = "f";
  s.last = "l";
  EXPECT_EQ(json::to_compact(s),
            R"({"first":"f","count":3,"middle":null,"ratio":0.5,"color":"red","last":"l"})");
}

TEST(JsonWrite, StringEscapes) {
  const std::string s = "q\"b\\t\tc\x01" "\x1b" "/\x7f\xc3\xa9\b\f\n\r";
  EXPECT_EQ(json::to_compact(s), "\"q\\\"b\\\\t\\tc\\u0001\\u001b/\x7f\xc3\xa9\\b\\f\\n\\r\"");
}

TEST(JsonWrite, FloatText) {
  // Pins where the notation switches for doubles: 1e15 is still written out with ".0" while 1e16
  // takes an exponent, and 0.00001 is plain while 0.000001 becomes 1e-6. Whole numbers keep ".0"
  // so they read back as floating point, negative zero keeps its sign, and NaN and infinity, which
  // JSON cannot express, become null.
  const std::vector<std::pair<double, const char*>> cases = {
      {5, "5.0"},       {0.1, "0.1"},        {100000, "100000.0"},
      {1e16, "1e+16"},  {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {-0.0, "-0.0"},   {0.0, "0.0"},         {1.5e20, "1.5e+20"},
      {2.5e-7, "2.5e-7"}, {1e15, "1000000000000000.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"}, {INFINITY, "null"}, {-1.25, "-1.25"}, {123.456, "123.456"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::to_compact(v), text) << v;
  // Floats are formatted at their own precision; widening to double first would print
  // 1.7000000476837158. Their switch points also differ from those of doubles: 1e13f already uses
  // an exponent, and 0.000001f is still plain.
  EXPECT_EQ(json::to_compact(1.7f), "1.7");
  EXPECT_EQ(json::to_compact(1e13f), "1e+13");
  EXPECT_EQ(json::to_compact(1e12f), "1000000000000.0");
  EXPECT_EQ(json::to_compact(0.000001f), "0.000001");
  EXPECT_EQ(json::to_compact(1e-7f), "1e-7");
}

TEST(JsonWrite, DateTimeFractions) {
  const std::int64_t base = 1765631234;  // 2025-12-13T13:07:14Z
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing.
  // 250'000'000 ns gives .250, while 123'456'700 ns does not fit six digits and so gets all nine,
  // trailing zeros included.
  EXPECT_EQ(format_datetime_z({base, 0}), "2025-12-13T13:07:14Z");
  EXPECT_EQ(format_datetime_z({base, 250'000'000}), "2025-12-13T13:07:14.250Z");
  EXPECT_EQ(format_datetime_z({base, 123'456'000}), "2025-12-13T13:07:14.123456Z");
  EXPECT_EQ(format_datetime_z({base, 123'456'700}), "2025-12-13T13:07:14.123456700Z");
  EXPECT_EQ(format_datetime_offset({base, 250'000'000}), "2025-12-13T13:07:14.250+00:00");
  EXPECT_EQ(format_datetime_z({0, 0}), "1970-01-01T00:00:00Z");
  // Times before 1970 must round down to the previous day: -1 is the last second of 1969.
  EXPECT_EQ(format_datetime_z({-1, 0}), "1969-12-31T23:59:59Z");
  // -62167219200 is the start of year 0, so one day earlier falls in year -1. Years outside 0 to
  // 9999 carry an explicit sign, which is why the next case starts with a plus.
  EXPECT_EQ(format_datetime_z({-62167219200 - 86400, 0}), "-0001-12-31T00:00:00Z");
  EXPECT_EQ(format_datetime_z({253402300800, 0}), "+10000-01-01T00:00:00Z");
}

TEST(JsonWrite, FreeFormValuesSortKeys) {
  // The keys are given out of order and come back sorted, unlike record members, which follow
  // their descriptor. The 2.0 stays a floating-point number and is not shortened to 2.
  json::Value v = {{"zeta", 1}, {"alpha", nullptr}, {"mid", 2.0}};
  EXPECT_EQ(json::to_compact(v), R"({"alpha":null,"mid":2.0,"zeta":1})");
}

// ------------------------------------------------------------------ reading records

TEST(JsonReadText, UnknownKeysAreIgnoredAndDroppedOnWrite) {
  // The unknown key holds nested containers, so the reader has to skip a whole value, not just one
  // token, before it finds tags.
  auto r = json::from_text<Inner>(R"({"name":"a","extra":{"deep":[1,2,{"x":null}]},"tags":[]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(json::to_compact(*r), R"({"name":"a","tags":[]})");
}

TEST(JsonReadText, OptionalAndDefaultMembers) {
  // Members arrive out of descriptor order, first is absent while middle is an explicit null, and
  // both end up empty. The integer 2 is accepted for a double member, though the reverse, 4.0 for
  // an integer, is an error.
  auto s = json::from_text<Sample>(R"({"count":1,"ratio":2,"color":"blue","middle":null})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(s->first);
  EXPECT_FALSE(s->middle);
  EXPECT_EQ(s->ratio, 2.0);
  EXPECT_EQ(s->color, Color::Blue);
  auto d = json::from_text<WithDefaults>(R"({"id":"x","flag":true})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->size, 5u);
}

TEST(JsonReadText, ArrayFormOfARecord) {
  // A record may also be given as an array, its elements matched to members by position in
  // descriptor order.
  auto full = json::from_text<WithDefaults>(R"(["x", 7, true])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->size, 7u);
  EXPECT_TRUE(full->flag);
}

TEST(JsonReadText, EnumForms) {
  // A variant can be written as a map with one key whose value is null. The repeated key "a" is
  // accepted here because counts is a map; a repeated member of a record is an error.
  auto one = json::from_text<Holder>(R"({"status":{"done":null},"counts":{"a":1,"a":2}})");
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->status, Status::Done);
  EXPECT_EQ(one->counts.at("a"), 2u);  // a repeated map key keeps the later value
  // Matching is case-sensitive, so "Pending" is not the known text "pending" and falls through to
  // the catch-all.
  auto other = json::from_text<Holder>(R"({"status":"Pending","counts":{}})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->status, Status::Unknown);  // catch-all
}

TEST(JsonReadText, DateTimesConvertToUtc) {
  // The offset is subtracted, 15:07 at +02:00 becoming 13:07 UTC, and is not kept. The zero
  // fraction disappears on writing because it equals no fraction at all.
  auto a = json::from_text<Stamp>(R"({"at":"2025-12-13T15:07:14.000+02:00"})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(json::to_compact(*a), R"({"at":"2025-12-13T13:07:14Z"})");
  // Also accepts a space in place of the T and a lowercase "utc" in place of the Z. Of the ten
  // fraction digits, the tenth is dropped, since the time is held in whole nanoseconds.
  auto b = json::from_text<Stamp>(R"({"at":"2025-12-13 13:07:14.1234567891utc"})");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->at.nanos, 123456789u);
}

using velna::testing::expect_read_errors;
using ErrorCase = velna::testing::ReadErrorCase;

// Wraps the template call in a lambda so the shared checker can run it on each input text and
// compare the message.
void expect_errors_for_sample(const std::vector<ErrorCase>& cases) {
  expect_read_errors([](const std::string& t) { return json::from_text<Sample>(t); }, cases);
}

TEST(JsonReadText, RecordErrors) {
  // Columns count from 1 and mark the last character consumed when the fault is found: the closing
  // quote of the repeated key for a duplicate, the closing brace for a missing member, the last
  // digit for a bad number. 4294967296 is one above the largest u32. In the last case all six
  // members are filled, so the seventh element, the 9 at column 34, is reported as trailing
  // characters.
  expect_errors_for_sample({
      {R"({"count":1,"ratio":1,"color":"red","count":2})", "duplicate field `count` at line 1 column 42"},
      {R"({"ratio":1,"color":"red"})", "missing field `count` at line 1 column 25"},
      {R"({"count":"5","ratio":1,"color":"red"})",
       "invalid type: string \"5\", expected u32 at line 1 column 12"},
      {R"({"count":4.0,"ratio":1,"color":"red"})",
       "invalid type: floating point `4.0`, expected u32 at line 1 column 12"},
      {R"({"count":-1,"ratio":1,"color":"red"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"count":4294967296,"ratio":1,"color":"red"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"count":1,"ratio":1,"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 34"},
      {R"({"count":1,"ratio":1,"color":{"red":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 37"},
      {R"({"count":1,"ratio":1,"color":5})", "expected value at line 1 column 30"},
      {R"({"count":null,"ratio":1,"color":"red"})",
       "invalid type: null, expected u32 at line 1 column 13"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([])", "invalid length 0, expected struct Sample with 6 elements at line 1 column 2"},
      {R"(["a", 1, null, 1.5, "red", null, 9])", "trailing characters at line 1 column 34"},
  });
}

TEST(JsonReadText, NamedNumberTypes) {
  auto r = json::from_text<Line>(R"({"line":-1})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid value: integer `-1`, expected usize at line 1 column 10");
  // Reading from a parsed value uses the same wording and type name but has no text position to
  // add.
  auto v = json::from_value<Line>(json::Value{{"line", 1.5}});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "invalid type: floating point `1.5`, expected usize");
}

TEST(JsonReadText, ArrayFormTooShortUsesDefaultsFirst) {
  // Only one element is given, yet the message says length 2: id takes "x", size has no element
  // and uses its default, and flag, at index 2, has neither. The reported length is the index of
  // the first member that could not be filled.
  auto r = json::from_text<WithDefaults>(R"(["x"])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid length 2, expected struct WithDefaults with 3 elements at line 1 column 5");
  // Being optional does not supply a missing array position; without a default, even an optional
  // member has to be present in the array form.
  auto c = json::from_text<Config1>("[]");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "invalid length 0, expected struct Config with 1 element at line 1 column 2");
}

TEST(JsonReadText, SyntaxErrors) {
  // Each input breaks at one point, and the column shows how far the reader got. A byte order mark
  // is rejected at column 1, not skipped. The inputs keyed "x" name no member, which shows that
  // ignored values are still checked, down to leading zeros and number range. The exponent
  // 9223372036854775808 is one more than a signed 64-bit integer holds, so it checks that overflow
  // in the exponent itself is reported as out of range.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"root_path":null} {})", "trailing characters at line 1 column 20"},
      {"{\n  \"root_path\": nul", "EOF while parsing a value at line 2 column 18"},
      {"{\"root_path\":nulx}", "expected ident at line 1 column 17"},
      {R"({"root_path" null})", "expected `:` at line 1 column 14"},
      {R"({"root_path":null,})", "trailing comma at line 1 column 19"},
      {R"({"root_path":null "x":1})", "expected `,` or `}` at line 1 column 19"},
      {R"({root_path:1})", "key must be a string at line 1 column 2"},
      {R"({"root_path":"a\qb"})", "invalid escape at line 1 column 17"},
      {R"({"root_path":"\ud800x"})", "unexpected end of hex escape at line 1 column 21"},
      {R"({"root_path":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {"{\"root_path\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {R"({"root_path":"abc)", "EOF while parsing a string at line 1 column 17"},
      {R"({"root_path":null)", "EOF while parsing an object at line 1 column 17"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1e999})", "number out of range at line 1 column 10"},
      {R"({"x":1e99999999999999999999})", "number out of range at line 1 column 27"},
      {R"({"x":-1.5e+9223372036854775808})", "number out of range at line 1 column 30"},
      {R"({"x":[1,2})", "expected `,` or `]` at line 1 column 10"},
  };
  expect_read_errors([](const std::string& t) { return json::from_text<Config1>(t); }, cases);
}

TEST(JsonReadText, RecursionLimit) {
  // The object counts as one level, so with 126 arrays inside it the text is 127 deep and still
  // reads. The nesting sits under an unknown key, so the limit also covers values that are being
  // skipped.
  std::string deep = "{\"x\":";
  for (int i = 0; i < 126; ++i) deep += '[';
  // Copied before the closing brackets are added, because deep is reused below for the input that
  // goes one level further.
  std::string ok_text = deep;
  for (int i = 0; i < 126; ++i) ok_text += ']';
  ok_text += ",\"root_path\":null}";
  EXPECT_TRUE(json::from_text<Config1>(ok_text).ok());
  // One more bracket makes level 128 and fails at once, with no closers needed. Its column is 5
  // characters of prefix plus 127 brackets, hence 132.
  std::string too_deep = deep + "[";
  auto r = json::from_text<Config1>(too_deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 132");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(json::parse_value(std::string(100000, '[')).ok());
}

TEST(JsonReadText, DateTimeErrors) {
  // The date text is checked only after the whole string has been read, so every string case
  // reports the column of the closing quote, wherever the fault lies inside. Month 13 is well
  // formed and therefore out of range, not an invalid character.
  const std::vector<ErrorCase> cases = {
      {R"({"at":"2025-12-13"})", "premature end of input at line 1 column 18"},
      {R"({"at":"2025-12-13X13:07:14Z"})", "input contains invalid characters at line 1 column 28"},
      {R"({"at":"2025-12-13T13:07:14Zz"})", "trailing input at line 1 column 29"},
      {R"({"at":"2025-13-13T13:07:14Z"})", "input is out of range at line 1 column 28"},
      {R"({"at":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 7"},
  };
  expect_read_errors([](const std::string& t) { return json::from_text<Stamp>(t); }, cases);
}

// ------------------------------------------------------------------ parsed values

TEST(JsonReadValue, MessagesHaveNoPositionAndKeysComeInOrder) {
  // Both ratio and count are wrong, and ratio comes first in the text. A parsed value is walked in
  // sorted key order: color reads fine, then count fails.
  auto v = json::parse_value(R"({"ratio":"x","count":"y","color":"red"})");
  ASSERT_TRUE(v.ok());
  auto r = json::from_value<Sample>(*v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid type: string \"y\", expected u32");  // count sorts before ratio
  // An enum accepts a string or a map, so an empty array is refused by kind. From text, a value of
  // the wrong kind gives the plainer "expected value" instead.
  auto e = json::from_value<Holder>(json::Value{{"status", json::Value::array()}, {"counts", json::Value::object()}});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "invalid type: sequence, expected string or map");
  // The map form of a variant must have exactly one key; two are refused even though "done" is a
  // known variant.
  auto m = json::from_value<Holder>(json::Value{{"status", {{"done", nullptr}, {"x", nullptr}}}, {"counts", json::Value::object()}});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), "invalid value: map, expected map with a single key");
  // Here the full length is known up front, so a surplus element is reported as a length of 2 and
  // not as trailing characters, as it is from text.
  auto long_array = json::from_value<Config1>(json::Value::array({nullptr, nullptr}));
  ASSERT_FALSE(long_array.ok());
  EXPECT_EQ(long_array.error(), "invalid length 2, expected fewer elements in array");
}

TEST(JsonReadValue, NumbersKeepTheirKind) {
  // The first number is the largest unsigned 64-bit value and stays an integer; the fourth is one
  // more and falls back to floating point. -0 also becomes floating point, because an integer
  // could not keep the sign.
  auto v = json::parse_value(R"([18446744073709551615, -5, 2.0, 18446744073709551616, -0])");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_TRUE((*v)[2].is_number_float());
  EXPECT_TRUE((*v)[3].is_number_float());
  EXPECT_TRUE((*v)[4].is_number_float());
  std::uint32_t u = 0;
  // A failed read returns false and leaves its message in the reader. 2.0 is refused for an
  // integer although its value is whole, because the kind decides and not the value.
  json::ValueReader c;
  EXPECT_FALSE(json::read_json(c, (*v)[2], u));
  EXPECT_EQ(c.error, "invalid type: floating point `2.0`, expected u32");
}

}  // namespace
}  // namespace velna
