// The connector's status file: where it is read from, when it counts as
// live, the compatibility verdict, and the three commands end to end.
#include <gtest/gtest.h>

#include <cstdlib>

#include "assistant/connector_status.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Tests how the connector's status file is judged, from single functions up to the command line.
// The first two tests pass in the clock or the status directly, so their limits are exact. The
// fixture tests write real files under a temp home and project and check both the answer and which
// file is left on disk, because reading the project's older file can delete it. Since those tests
// run against the real clock, their files carry times made relative to now.
std::string status_json(std::string_view last_active, std::string_view mcp = "1.0.4", int protocol = 1,
                        std::string_view min_desktop = "1.0.0") {
  return fmt::format(R"({{"mcp_version":"{}","protocol_version":{},"min_desktop_version":"{}","last_active":"{}"}})",
                     mcp, protocol, min_desktop, last_active);
}

// Subtracts in whole nanoseconds, so a fraction borrows from the seconds by itself: 0.5 s before
// 100 s and 200,000,000 ns is 99,700,000,000 ns, which splits into 99 s and 700,000,000 ns. The
// total must not fall below zero, or the remainder would be negative and the unsigned cast would
// change it.
std::string seconds_ago(double s) {
  DateTime now = utc_now();
  const auto total = static_cast<__int128>(now.seconds) * 1'000'000'000 + now.nanos -
                     static_cast<__int128>(s * 1e9);
  return format_datetime_offset(DateTime{static_cast<std::int64_t>(total / 1'000'000'000),
                                         static_cast<std::uint32_t>(total % 1'000'000'000)});
}

TEST(ConnectorFreshness, JudgedByTheInstantInWholeSeconds) {
  const DateTime now = *parse_rfc3339("2026-12-14T12:00:00Z");
  // The cases fix the window at 45 s back and 5 s ahead. Fractions are dropped on both sides: 45.9
  // s old counts as 45 and 5.9 s ahead counts as 5, so both pass, while 46 and 6 don't. Offsets
  // are applied before comparing, so 13:59:30+02:00 is 11:59:30 UTC. Text that isn't a full RFC
  // 3339 time is never fresh.
  const std::pair<const char*, bool> cases[] = {
      {"2026-12-14T12:00:00Z", true},
      {"2026-12-14T11:59:14.100Z", true},        // 45.9 s: 45 whole seconds
      {"2026-12-14T11:59:15Z", true},            // 45 s
      {"2026-12-14T11:59:14Z", false},           // 46 s
      {"2026-12-14T13:59:30+02:00", true},       // 30 s ago, written with an offset
      {"2026-12-14T13:59:10+02:00", false},      // 50 s ago
      {"2026-12-14T06:59:30-05:00", true},       // 30 s ago, negative offset
      {"2026-12-14T12:00:05Z", true},            // a little ahead: clocks differ
      {"2026-12-14T12:00:05.900Z", true},
      {"2026-12-14T12:00:06Z", false},           // too far ahead to be believed
      {"2027-01-01T00:00:00Z", false},
      {"yesterday", false},
      {"2026-12-14 12:00:00", false},
      {"", false},
  };
  for (const auto& [text, fresh] : cases) {
    // The text is printed on failure because all cases share this line.
    EXPECT_EQ(connector_status_is_fresh(text, now), fresh) << text;
  }
}

TEST(ConnectorVerdict, TestsInOrder) {
  // The order is: no status, protocol other than 1, connector below 1.0.4, then desktop below the
  // connector's minimum. A version that can't be parsed doesn't fail its own check: "dev" passes
  // the connector check and is stopped by the minimum of 1.0.6, and a minimum of "v1.0.6" is
  // passed over. A pre-release ranks below its release, so 1.0.4-beta is outdated, while a build
  // suffix ranks above it, so a minimum of 1.0.5+1 is more than 1.0.5. The empty last_active shows
  // that freshness plays no part here.
  const std::pair<std::optional<McpStatus>, const char*> cases[] = {
      {std::nullopt, R"({"type":"NotDetected"})"},
      {McpStatus{"1.0.4", 1, "1.0.0", ""}, R"({"type":"Compatible","mcp_version":"1.0.4"})"},
      {McpStatus{"1.0.4+build.7", 1, "1.0.0", ""}, R"({"type":"Compatible","mcp_version":"1.0.4+build.7"})"},
      {McpStatus{"2.0.0", 1, "1.0.0", ""}, R"({"type":"Compatible","mcp_version":"2.0.0"})"},
      {McpStatus{"1.0.3", 1, "1.0.0", ""}, R"({"type":"McpOutdated","mcp_version":"1.0.3","min_required":"1.0.4"})"},
      {McpStatus{"1.0.4-beta", 1, "1.0.0", ""},
       R"({"type":"McpOutdated","mcp_version":"1.0.4-beta","min_required":"1.0.4"})"},
      // The protocol revision wins over every version.
      {McpStatus{"1.0.3", 2, "9.0.0", ""},
       R"({"type":"DesktopOutdated","mcp_version":"1.0.3","min_required":"newer version"})"},
      {McpStatus{"1.0.4", 0, "1.0.0", ""},
       R"({"type":"DesktopOutdated","mcp_version":"1.0.4","min_required":"newer version"})"},
      // Both too old: the connector's verdict first.
      {McpStatus{"1.0.3", 1, "2.0.0", ""}, R"({"type":"McpOutdated","mcp_version":"1.0.3","min_required":"1.0.4"})"},
      {McpStatus{"dev", 1, "1.0.6", ""}, R"({"type":"DesktopOutdated","mcp_version":"dev","min_required":"1.0.6"})"},
      {McpStatus{"1.0.4", 1, "1.0.5", ""}, R"({"type":"Compatible","mcp_version":"1.0.4"})"},
      {McpStatus{"1.0.4", 1, "1.0.5-rc.1", ""}, R"({"type":"Compatible","mcp_version":"1.0.4"})"},
      {McpStatus{"1.0.4", 1, "0.9.0", ""}, R"({"type":"Compatible","mcp_version":"1.0.4"})"},
      {McpStatus{"1.0.4", 1, "1.0.5+1", ""},
       R"({"type":"DesktopOutdated","mcp_version":"1.0.4","min_required":"1.0.5+1"})"},
      {McpStatus{"1.0.4", 1, "v1.0.6", ""}, R"({"type":"Compatible","mcp_version":"1.0.4"})"},
  };
  for (const auto& [status, expected] : cases) {
    EXPECT_EQ(serialize_mcp_compatibility(judge_connector(status)), expected)
        << (status ? status->mcp_version + " / " + status->min_desktop_version : "none");
  }
}

// HOME points at a temp folder; a project root can be opened in the state.
class ConnectorStatusFiles : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it.
  TempDir dir;
  fs::path home = dir.mkdir("home");
  fs::path root = dir.mkdir("project");
  fs::path user_file = home / ".velna" / "mcp_status.json";
  fs::path legacy_file = root / ".velna_mcp_status.json";
  std::unique_ptr<AppState> state = new_app_state();
  // Read at construction, before SetUp changes HOME, so that TearDown can put the value back.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  void SetUp() override {
    setenv("HOME", home.c_str(), 1);
    // Only the folder is made. The status file stays absent until a test writes it, which the
    // tests of the older file depend on.
    fs::create_directory(home / ".velna");
    set_locked(state->root_path, root.string());
  }
  void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }
};

TEST_F(ConnectorStatusFiles, PerUserFileIsReadAndNeverDeleted) {
  testing::write_file(user_file, status_json(seconds_ago(1)));
  auto s = get_mcp_status(*state);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mcp_version, "1.0.4");
  EXPECT_TRUE(fs::exists(user_file));

  // 50 s is past the 45 s limit, so the status is gone, but a stale per-user file stays on disk,
  // unlike a stale project file.
  testing::write_file(user_file, status_json(seconds_ago(50)));
  EXPECT_FALSE(get_mcp_status(*state).has_value());
  EXPECT_TRUE(fs::exists(user_file));
}

TEST_F(ConnectorStatusFiles, DamagedFilesAreNoConnector) {
  // Entries that carry a time use this fresh one, so they can be refused only for their damage and
  // not for their age.
  const std::string fresh = seconds_ago(1);
  // In order: empty, cut off, not text, no min_desktop_version, a negative protocol, a fractional
  // protocol, a repeated key, and text after a complete object.
  const std::string damaged[] = {
      "",
      "{",
      "\xff\xfe not text",
      R"({"mcp_version":"1.0.4","protocol_version":1,"last_active":")" + fresh + "\"}",
      R"({"mcp_version":"1.0.4","protocol_version":-1,"min_desktop_version":"1.0.0","last_active":")" + fresh + "\"}",
      R"({"mcp_version":"1.0.4","protocol_version":1.5,"min_desktop_version":"1.0.0","last_active":")" + fresh + "\"}",
      R"({"mcp_version":"1.0.4","mcp_version":"1.0.4","protocol_version":1,"min_desktop_version":"1.0.0","last_active":")" +
          fresh + "\"}",
      status_json(fresh) + " trailing",
  };
  for (const std::string& text : damaged) {
    testing::write_file(user_file, text);
    EXPECT_FALSE(get_mcp_status(*state).has_value()) << text;
    EXPECT_EQ(serialize_mcp_compatibility(check_mcp_compatibility(*state)), R"({"type":"NotDetected"})");
  }
  // A folder in the file's place is no connector either.
  fs::remove(user_file);
  // Here the path exists but can't be read as a file, so the failure comes before any parsing.
  fs::create_directory(user_file);
  EXPECT_FALSE(get_mcp_status(*state).has_value());
}

TEST_F(ConnectorStatusFiles, ExtraKeysAreIgnored) {
  // Unknown keys stand both before and after the known ones, and one holds a nested object, so the
  // parser has to step over whole values.
  testing::write_file(user_file, R"({"pid":4,"mcp_version":"1.0.9","protocol_version":1,"min_desktop_version":"1.0.0",)"
                                 R"("last_active":")" + seconds_ago(0) + R"(","server":{"name":"x"}})");
  ASSERT_TRUE(get_mcp_status(*state).has_value());
  EXPECT_EQ(get_mcp_status(*state)->mcp_version, "1.0.9");
}

TEST_F(ConnectorStatusFiles, OlderProjectFileOnlyWhenThePerUserFileIsAbsent) {
  // Version 1.0.7 marks this file, so the check below shows which of the two files answered.
  testing::write_file(legacy_file, status_json(seconds_ago(2), "1.0.7"));
  // A per-user file that exists, even a damaged one, hides the older file.
  testing::write_file(user_file, "{ damaged");
  EXPECT_FALSE(get_mcp_status(*state).has_value());
  EXPECT_TRUE(fs::exists(legacy_file));

  fs::remove(user_file);
  auto s = get_mcp_status(*state);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->mcp_version, "1.0.7");
  EXPECT_FALSE(fs::exists(legacy_file)) << "taken over once read";
  // The first read deleted the older file, so a second read finds neither.
  EXPECT_FALSE(get_mcp_status(*state).has_value());
}

TEST_F(ConnectorStatusFiles, OlderProjectFileStaleIsDeletedDamagedStays) {
  // At 120 s the file parses but is too old, and is deleted. The damaged one below can't be
  // parsed, and stays.
  testing::write_file(legacy_file, status_json(seconds_ago(120)));
  EXPECT_FALSE(get_mcp_status(*state).has_value());
  EXPECT_FALSE(fs::exists(legacy_file));

  testing::write_file(legacy_file, "{\"mcp_version\":");
  EXPECT_FALSE(get_mcp_status(*state).has_value());
  EXPECT_TRUE(fs::exists(legacy_file));

  // Without an open project the older file is not looked at.
  testing::write_file(legacy_file, status_json(seconds_ago(0)));
  // The file is fresh and valid this time, so the missing project is the only reason left for
  // getting no status.
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_FALSE(get_mcp_status(*state).has_value());
  EXPECT_TRUE(fs::exists(legacy_file));
}

TEST_F(ConnectorStatusFiles, ClearDeletesOnlyThePerUserFile) {
  testing::write_file(user_file, status_json(seconds_ago(0)));
  // Both files are fresh, so age can't explain why one goes and the other stays.
  testing::write_file(legacy_file, status_json(seconds_ago(0)));
  clear_mcp_status(*state);
  EXPECT_FALSE(fs::exists(user_file));
  EXPECT_TRUE(fs::exists(legacy_file));
  clear_mcp_status(*state);  // nothing there: still fine
}

TEST(ConnectorStatusCommands, EndToEnd) {
  TempDir dir;
  const fs::path home = dir.mkdir("home");
  const fs::path project = dir.mkdir("project");
  fs::create_directory(home / ".velna");
  testing::CliSession cli(home.string());
  EXPECT_EQ(cli.ok("get_mcp_status"), "null");
  EXPECT_EQ(cli.ok("check_mcp_compatibility"), R"({"type":"NotDetected"})");

  // Also written to the older file further down, so the test has to reach its last check within 45
  // s of this moment.
  const std::string when = seconds_ago(0);
  // The keys are in another order and "x" is unknown; the reply below has the fixed order and
  // leaves "x" out.
  testing::write_file(home / ".velna" / "mcp_status.json",
                      R"({"last_active":")" + when +
                          R"(","min_desktop_version":"1.0.6","protocol_version":1,"mcp_version":"1.0.4","x":1})");
  EXPECT_EQ(cli.ok("get_mcp_status", R"({"ignored":true})"),
            R"({"mcp_version":"1.0.4","protocol_version":1,"min_desktop_version":"1.0.6","last_active":")" + when +
                "\"}");
  // The connector itself is new enough at 1.0.4, so the verdict comes from its minimum of 1.0.6,
  // which is above the desktop's version.
  EXPECT_EQ(cli.ok("check_mcp_compatibility"),
            R"({"type":"DesktopOutdated","mcp_version":"1.0.4","min_required":"1.0.6"})");
  EXPECT_EQ(cli.ok("clear_mcp_status"), "null");
  EXPECT_FALSE(fs::exists(home / ".velna" / "mcp_status.json"));
  EXPECT_EQ(cli.ok("clear_mcp_status"), "null");

  // The older file in an open project.
  testing::write_file(project / ".velna_mcp_status.json", status_json(when));
  ASSERT_NE(cli.ok("set_root_path", R"({"path":")" + project.string() + "\"}"), "");
  // The per-user file was cleared above, so the older one is used. This command reads the status
  // itself, and so also deletes that file.
  EXPECT_EQ(cli.ok("check_mcp_compatibility"), R"({"type":"Compatible","mcp_version":"1.0.4"})");
  EXPECT_FALSE(fs::exists(project / ".velna_mcp_status.json"));
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
