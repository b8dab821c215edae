// The connector's status file, the compatibility verdict and the desktop
// status file written for the connector.
#include <gtest/gtest.h>

#include "records/connector_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {
namespace {

// ------------------------------------------------------------------ connector status

TEST(McpStatusText, ReadsTheFileAsTheConnectorWritesIt) {
  // The macro must expand to a string literal, because the path is formed by joining adjacent
  // literals. Inside this namespace, testing means velna::testing, where read_file lives, and not
  // the global namespace of gtest.
  const std::string text = testing::read_file(VELNA_SOURCE_DIR "/tests/records/fixtures/mcp_status.json");
  auto r = deserialize_mcp_status(text);
  ASSERT_TRUE(r.ok()) << r.error();
  // The values are those of the fixture, so the two must be edited together. The time is kept as
  // text: the milliseconds and the "Z" come back exactly as they stand in the file.
  EXPECT_EQ(r->mcp_version, "1.0.4");
  EXPECT_EQ(r->protocol_version, 1u);
  EXPECT_EQ(r->min_desktop_version, "1.0.0");
  EXPECT_EQ(r->last_active, "2026-12-14T09:15:42.123Z");
  // The reply carries the four members only, in order.
  EXPECT_EQ(serialize_mcp_status(*r),
            R"({"mcp_version":"1.0.4","protocol_version":1,"min_desktop_version":"1.0.0",)"
            R"("last_active":"2026-12-14T09:15:42.123Z"})");
}

TEST(McpStatusText, AcceptedForms) {
  // The reader checks types, not meaning: "dev" and "x" pass as versions and "yesterday" as a
  // time, all written back unchanged. 4294967295 is the largest value a u32 holds. The second text
  // uses the array form, and its +01:00 time is not converted to UTC.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"last_active":"yesterday","min_desktop_version":"x","protocol_version":4294967295,"mcp_version":"dev"})",
       R"({"mcp_version":"dev","protocol_version":4294967295,"min_desktop_version":"x","last_active":"yesterday"})"},
      {R"(["1.0.5",2,"1.0.5","2026-12-14T10:15:42+01:00"])",
       R"({"mcp_version":"1.0.5","protocol_version":2,"min_desktop_version":"1.0.5","last_active":"2026-12-14T10:15:42+01:00"})"},
  };
  for (const auto& [text, written] : cases) {
    auto r = deserialize_mcp_status(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(serialize_mcp_status(*r), written);
  }
  // An absent status is written as null, not as an empty object.
  EXPECT_EQ(json::to_compact(std::optional<McpStatus>()), "null");
}

TEST(McpStatusText, ReadErrors) {
  // The four members without braces, so that cases can add a repeated key or cut the text short
  // and still control how it ends.
  const std::string full = R"("mcp_version":"1.0.4","protocol_version":1,"min_desktop_version":"1.0.0","last_active":"t")";
  // All four members are required. The protocol version must be written as an integer: 1.0 is
  // refused as a floating point number although it is whole, and 4294967296, one past the largest
  // u32, is an invalid value. The repeated key is reported at its closing quote. The half-written
  // text is the brace plus 40 characters, which ends right after the key protocol_version, so the
  // input stops inside an object at column 41; empty input stops at column 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"protocol_version":1,"min_desktop_version":"1.0.0","last_active":"t"})",
       "missing field `mcp_version` at line 1 column 70"},
      {R"({"mcp_version":"1.0.4","min_desktop_version":"1.0.0","last_active":"t"})",
       "missing field `protocol_version` at line 1 column 71"},
      {R"({"mcp_version":"1.0.4","protocol_version":1,"last_active":"t"})",
       "missing field `min_desktop_version` at line 1 column 62"},
      {R"({"mcp_version":"1.0.4","protocol_version":1,"min_desktop_version":"1.0.0"})",
       "missing field `last_active` at line 1 column 74"},
      {R"({"mcp_version":"1.0.4","protocol_version":1.0,"min_desktop_version":"1.0.0","last_active":"t"})",
       "invalid type: floating point `1.0`, expected u32 at line 1 column 45"},
      {R"({"mcp_version":"1.0.4","protocol_version":1.5,"min_desktop_version":"1.0.0","last_active":"t"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 45"},
      {R"({"mcp_version":"1.0.4","protocol_version":-1,"min_desktop_version":"1.0.0","last_active":"t"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 44"},
      {R"({"mcp_version":"1.0.4","protocol_version":4294967296,"min_desktop_version":"1.0.0","last_active":"t"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {R"({"mcp_version":"1.0.4","protocol_version":"1","min_desktop_version":"1.0.0","last_active":"t"})",
       "invalid type: string \"1\", expected u32 at line 1 column 45"},
      {"{" + full + R"(,"last_active":"t"})", "duplicate field `last_active` at line 1 column 105"},
      {R"(["1.0.4",1,"1.0.0"])", "invalid length 3, expected struct McpStatus with 4 elements at line 1 column 19"},
      // a half-written file
      {"{" + full.substr(0, 40), "EOF while parsing an object at line 1 column 41"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [text, message] : cases) {
    auto r = deserialize_mcp_status(text);
    // Stops the test if a text is unexpectedly accepted, as there would be no message to compare.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(McpCompatibilityText, TagComesFirstThenTheVariantMembers) {
  using C = McpCompatibility;
  // Double braces: the inner pair builds the alternative, the outer pair the verdict that holds
  // it. The "type" values keep the capitals of the alternative's name, unlike the lower-case enum
  // texts of other records. min_required is free text, as "newer version" shows, and NotDetected
  // writes nothing besides its tag.
  const std::vector<std::pair<McpCompatibility, std::string>> cases = {
      {{C::Compatible{"1.0.4"}}, R"({"type":"Compatible","mcp_version":"1.0.4"})"},
      {{C::McpOutdated{"1.0.3", "1.0.4"}}, R"({"type":"McpOutdated","mcp_version":"1.0.3","min_required":"1.0.4"})"},
      {{C::DesktopOutdated{"2.0.0", "newer version"}},
       R"({"type":"DesktopOutdated","mcp_version":"2.0.0","min_required":"newer version"})"},
      {{C::NotDetected{}}, R"({"type":"NotDetected"})"},
  };
  for (const auto& [verdict, text] : cases) EXPECT_EQ(serialize_mcp_compatibility(verdict), text);
}

// ------------------------------------------------------------------ desktop status

TEST(DesktopStatusText, WritesThePrettyFile) {
  // The three rows take is_obsidian_vault through false, true and absent, and absent is written as
  // null, as is a missing root path. Backslashes and quotes in paths have to be escaped: one
  // backslash in the path is two in the JSON, and therefore four in the C++ literal.
  const std::vector<std::pair<DesktopStatus, std::string>> cases = {
      {{"1.0.5", std::nullopt, "2026-12-14T09:15:42+00:00", false},
       "{\n  \"desktop_version\": \"1.0.5\",\n  \"root_path\": null,\n"
       "  \"last_active\": \"2026-12-14T09:15:42+00:00\",\n  \"is_obsidian_vault\": false\n}"},
      {{"1.0.5", "C:\\Projects\\Notes", "2026-12-14T09:15:42.123456700+00:00", true},
       "{\n  \"desktop_version\": \"1.0.5\",\n  \"root_path\": \"C:\\\\Projects\\\\Notes\",\n"
       "  \"last_active\": \"2026-12-14T09:15:42.123456700+00:00\",\n  \"is_obsidian_vault\": true\n}"},
      {{"1.0.5", "/home/ana/Notes \"v2\"", "2026-12-14T09:15:42.250+00:00", std::nullopt},
       "{\n  \"desktop_version\": \"1.0.5\",\n  \"root_path\": \"/home/ana/Notes \\\"v2\\\"\",\n"
       "  \"last_active\": \"2026-12-14T09:15:42.250+00:00\",\n  \"is_obsidian_vault\": null\n}"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(serialize_desktop_status_pretty(status), text);
    auto back = deserialize_desktop_status(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // The two optional members are compared directly, which separates "absent" from a value such
    // as false. The version and the time are covered by writing the record again and comparing the
    // text.
    EXPECT_EQ(back->root_path, status.root_path);
    EXPECT_EQ(back->is_obsidian_vault, status.is_obsidian_vault);
    EXPECT_EQ(serialize_desktop_status_pretty(*back), text);
  }
}

// Missing optional members read as none, the same result a null gives, so the reader accepts files
// that lack those keys. The version and the time of last activity have no default.
TEST(DesktopStatusText, ReadsOptionalMembersAsNoneAndRequiresTheRest) {
  auto r = deserialize_desktop_status(R"({"desktop_version":"1.0.5","last_active":"t"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->root_path.has_value());
  EXPECT_FALSE(r->is_obsidian_vault.has_value());
  // A null root path is accepted here, so the one fault left is the missing time, reported at the
  // closing brace in column 44.
  auto missing = deserialize_desktop_status(R"({"root_path":null,"desktop_version":"1.0.5"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `last_active` at line 1 column 44");
  // Being optional does not loosen the type: a text in place of the boolean fails instead of being
  // read as none.
  auto bad = deserialize_desktop_status(R"({"desktop_version":"1.0.5","last_active":"t","is_obsidian_vault":"yes"})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"yes\", expected a boolean at line 1 column 70");
}

}  // namespace
}  // namespace velna
