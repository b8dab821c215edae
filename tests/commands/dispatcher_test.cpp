// The invocation convention: name matching, argument readers in parameter
// order, the framed error texts and the reply forms, driven with JSON.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/invoke.hpp"

namespace velna {
namespace {

// Builds a call as if it came with a JSON payload. The reply callback stores into *out, so the
// caller's CommandReply must outlive the call.
CommandInvoke make_invoke(std::string name, std::string_view payload_json, CommandReply* out) {
  CommandInvoke inv;
  inv.name = std::move(name);
  auto v = json::parse_value(payload_json);
  EXPECT_TRUE(v.ok()) << payload_json;
  // A payload that does not parse has already failed the test above. The null value just lets the
  // helper finish.
  inv.payload.value = v.ok() ? *v : json::Value();
  inv.reply = [out](CommandReply r) { *out = std::move(r); };
  return inv;
}

// The same call with a bytes payload instead of JSON, for checking how commands and argument
// readers treat one.
CommandInvoke make_raw_invoke(std::string name, CommandReply* out) {
  CommandInvoke inv;
  inv.name = std::move(name);
  inv.payload.raw = true;
  inv.payload.bytes = "\x01\x02";
  inv.reply = [out](CommandReply r) { *out = std::move(r); };
  return inv;
}

// Declaration order matters: host is built from *state and app, so both must come before it. The
// handle gets a callback that ignores its two arguments, so whatever is passed to it is dropped.
struct Fixture : ::testing::Test {
  std::unique_ptr<AppState> state = new_app_state();
  AppHandle app{[](std::string_view, std::string_view) {}, {}};
  CommandHost host{*state, app};
};

using Dispatcher = Fixture;

TEST_F(Dispatcher, MatchesNamesExactly) {
  for (const char* name : {"get_Platform", "get_platform ", " get_platform", "get_plat", ""}) {
    CommandReply r;
    CommandInvoke inv = make_invoke(name, "{}", &r);
    // False means no command has this name. Case, surrounding spaces and a mere prefix all prevent
    // a match.
    EXPECT_FALSE(invoke_handler(host, inv)) << name;
  }
  EXPECT_EQ(command_not_found_text("read_File"), "Command read_File not found");
  CommandReply r;
  CommandInvoke inv = make_invoke("get_platform", "null", &r);
  // True means the name was matched, not that the command succeeded, so the reply's kind is
  // checked separately. The reply is read straight afterwards, so it must have been given by the
  // time the handler returns.
  ASSERT_TRUE(invoke_handler(host, inv));
  EXPECT_EQ(r.kind, CommandReply::Kind::Json);
  EXPECT_EQ(r.body, "\"linux\"");
}

// Payloads of any JSON shape, and raw bytes, give the same answer because no argument reader runs.
// The version is written out in both checks, so a version bump has to change them.
TEST_F(Dispatcher, CommandsWithoutArgumentsIgnoreTheirPayload) {
  for (const char* payload : {"{}", "null", "[1,2]", "\"x\"", "{\"extra\":1}"}) {
    CommandReply r;
    CommandInvoke inv = make_invoke("get_app_version", payload, &r);
    ASSERT_TRUE(invoke_handler(host, inv));
    EXPECT_EQ(r.body, "\"1.0.5\"") << payload;
  }
  CommandReply r;
  CommandInvoke inv = make_raw_invoke("get_app_version", &r);
  ASSERT_TRUE(invoke_handler(host, inv));
  EXPECT_EQ(r.body, "\"1.0.5\"");
}

// A command with the argument kinds of the convention, in parameter order.
struct Seen {
  // Stays false when an argument reader fails, which shows that the body was never entered.
  bool ran = false;
};

// Calls run_sync directly, without looking the name up through invoke_handler, so "sample" appears
// just in the error texts. With raw set, the payload text is ignored. The reply is stored in the
// local r, so it must arrive before run_sync returns.
CommandReply run_sample(std::string_view payload, Seen& seen, bool raw = false) {
  CommandReply r;
  CommandInvoke inv = raw ? make_raw_invoke("sample", &r) : make_invoke("sample", payload, &r);
  // The readers after the body line up with its parameters by position: the first reader fills
  // path, the last fills data. Reordering one list without the other breaks the pairing.
  run_sync(
      inv,
      [&](const std::string& path, const std::optional<std::string>& sub, bool flag,
          const std::optional<std::uint32_t>& depth, const std::vector<std::uint8_t>& data) {
        seen.ran = true;
        // The reply makes the converted arguments visible: absent optionals become null, and the
        // byte list is reduced to its length. The keys sub and depth are the reply's own, while
        // the arguments are read as subpath and maxDepth.
        json::Value v = {{"path", path}, {"sub", sub ? json::Value(*sub) : json::Value()},
                         {"flag", flag}, {"depth", depth ? json::Value(*depth) : json::Value()},
                         {"data", data.size()}};
        return Result<json::Value>(v);
      },
      arg::string("path"), arg::optional_string("subpath"), arg::boolean("flag"), arg::optional_u32("maxDepth"),
      arg::byte_list("data"));
  return r;
}

// Readers run in parameter order and the first failure is the answer. {"path":"a"} lacks both flag
// and data, yet the error names flag, because the missing subpath before it is optional.
TEST_F(Dispatcher, ArgumentErrorsAreFramedAndStopTheBody) {
  struct Case {
    const char* payload;
    const char* error;
  };
  // A null or array payload reads as one without the key. Ranges are tested one past the end:
  // 4294967296 is 2^32 for u32, 256 for u8. A whole number written 2.0 is still refused as
  // floating point, and base64 text is not taken for a byte list.
  const Case cases[] = {
      {"{}", "invalid args `path` for command `sample`: command sample missing required key path"},
      {"null", "invalid args `path` for command `sample`: command sample missing required key path"},
      {"[\"a\"]", "invalid args `path` for command `sample`: command sample missing required key path"},
      {R"({"path":null})", "invalid args `path` for command `sample`: invalid type: null, expected a string"},
      {R"({"path":5})", "invalid args `path` for command `sample`: invalid type: integer `5`, expected a string"},
      {R"({"path":"a","subpath":true})",
       "invalid args `subpath` for command `sample`: invalid type: boolean `true`, expected a string"},
      {R"({"path":"a"})", "invalid args `flag` for command `sample`: command sample missing required key flag"},
      {R"({"path":"a","flag":"yes"})",
       "invalid args `flag` for command `sample`: invalid type: string \"yes\", expected a boolean"},
      {R"({"path":"a","flag":true,"maxDepth":-1})",
       "invalid args `maxDepth` for command `sample`: invalid value: integer `-1`, expected u32"},
      {R"({"path":"a","flag":true,"maxDepth":2.0})",
       "invalid args `maxDepth` for command `sample`: invalid type: floating point `2.0`, expected u32"},
      {R"({"path":"a","flag":true,"maxDepth":4294967296})",
       "invalid args `maxDepth` for command `sample`: invalid value: integer `4294967296`, expected u32"},
      {R"({"path":"a","flag":true,"data":[1,256]})",
       "invalid args `data` for command `sample`: invalid value: integer `256`, expected u8"},
      {R"({"path":"a","flag":true,"data":{}})",
       "invalid args `data` for command `sample`: invalid type: map, expected a sequence"},
      {R"({"path":"a","flag":true,"data":"AAE="})",
       "invalid args `data` for command `sample`: invalid type: string \"AAE=\", expected a sequence"},
  };
  for (const auto& c : cases) {
    Seen seen;
    const CommandReply r = run_sample(c.payload, seen);
    EXPECT_EQ(r.kind, CommandReply::Kind::Error) << c.payload;
    EXPECT_EQ(r.body, c.error) << c.payload;
    EXPECT_FALSE(seen.ran) << c.payload;
  }
  Seen seen;
  // A bytes payload fails at the first reader too, but with wording of its own instead of the
  // missing-key text.
  const CommandReply raw = run_sample("", seen, true);
  EXPECT_EQ(raw.body,
            "invalid args `path` for command `sample`: command sample expected a value for key path but the IPC "
            "call used a bytes payload");
}

// Covers both ways of being absent: subpath is null and maxDepth is left out, and both come back
// as null. The two bytes 0 and 255 are the ends of the u8 range and give "data":2.
TEST_F(Dispatcher, OptionalArgumentsTakeNullAsAbsentAndExtraKeysAreIgnored) {
  Seen seen;
  const CommandReply r =
      run_sample(R"({"path":"a/b","subpath":null,"flag":false,"data":[0,255],"unknown":{"x":1}})", seen);
  EXPECT_TRUE(seen.ran);
  EXPECT_EQ(r.kind, CommandReply::Kind::Json);
  // The keys come back in alphabetical order, not in the order in which the body lists them.
  EXPECT_EQ(r.body, R"({"data":2,"depth":null,"flag":false,"path":"a/b","sub":null})");
}

// An error returned by the body reaches the caller word for word, without the "invalid args" frame
// that reader failures get. A body that succeeds with no value answers JSON null, not an empty
// reply.
TEST_F(Dispatcher, BodyErrorsAreAnsweredUnframed) {
  CommandReply r;
  CommandInvoke inv = make_invoke("x", "{}", &r);
  run_sync(inv, [] { return Result<void>(fail("No root path set")); });
  EXPECT_EQ(r.kind, CommandReply::Kind::Error);
  EXPECT_EQ(r.body, "No root path set");
  // This call shares r with the first one, so its reply replaces the error checked above. Those
  // checks must stay before this point.
  CommandInvoke ok = make_invoke("x", "{}", &r);
  run_sync(ok, [] { return Result<void>(); });
  EXPECT_EQ(r.kind, CommandReply::Kind::Json);
  EXPECT_EQ(r.body, "null");
}

}  // namespace
}  // namespace velna
