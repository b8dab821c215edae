// The desktop status file, its two commands and the heartbeat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "assistant/desktop_status.hpp"
#include "commands/command_table.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Points HOME at a temp folder for the test's lifetime.
class DesktopStatusTest : public ::testing::Test {
 protected:
  // Declared first because `home` and `file` are built from it.
  TempDir dir;
  fs::path home = dir.mkdir("home");
  fs::path file = home / ".velna" / "desktop_status.json";
  std::unique_ptr<AppState> state = new_app_state();
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";

  // The `.velna` folder isn't created here, so the first write has to make it.
  void SetUp() override { setenv("HOME", home.c_str(), 1); }
  void TearDown() override { setenv("HOME", saved_home.c_str(), 1); }

  // Runs one command through its registered handler, without the command line. The table is built
  // anew each time and holds just what register_desktop_status_commands adds.
  std::string call(const char* name) {
    CommandTable table;
    register_desktop_status_commands(table);
    AppHandle app;
    CommandHost host{*state, app};
    std::string out;
    // The callback fills `out` by reference, so the reply must arrive before the handler returns.
    // Errors get a prefix so that they can't pass for a normal body such as "null".
    CommandInvoke inv{name, {}, [&](CommandReply r) {
                        out = (r.kind == CommandReply::Kind::Error ? "error: " : "") + r.body;
                      }};
    table.find(name)(host, inv);
    return out;
  }
};

TEST_F(DesktopStatusTest, WritesPrettyRecordBeforeAnyProject) {
  ASSERT_TRUE(write_desktop_status(*state).ok());
  const std::string text = testing::read_file(file);
  // regex_match has to cover the whole text, so this also fixes the key order, the indent and the
  // lack of a final newline. The fraction may be absent or have 3, 6 or 9 digits, and UTC is
  // written as +00:00, not Z.
  const std::regex form(
      "\\{\n  \"desktop_version\": \"1\\.0\\.5\",\n  \"root_path\": null,\n"
      "  \"last_active\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\",\n"
      "  \"is_obsidian_vault\": false\n\\}");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST_F(DesktopStatusTest, WritesTheOpenProjectAndItsVaultFlag) {
  // The quotes in the path check that it is escaped in the JSON.
  set_locked(state->root_path, std::string("/projects/notes \"q\""));
  set_locked(state->is_obsidian_vault, true);
  EXPECT_EQ(call("write_desktop_status"), "null");
  const std::string text = testing::read_file(file);
  EXPECT_NE(text.find("  \"root_path\": \"/projects/notes \\\"q\\\"\",\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("  \"is_obsidian_vault\": true\n}")) << text;
}

TEST_F(DesktopStatusTest, ClearDeletesAndToleratesAbsence) {
  ASSERT_TRUE(write_desktop_status(*state).ok());
  EXPECT_EQ(call("clear_desktop_status"), "null");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(call("clear_desktop_status"), "null");
  // With no home folder at all: clearing succeeds, writing cannot.
  unsetenv("HOME");
  // A home folder may be found even without HOME. The path would then lie outside the temp folder,
  // so the checks are skipped.
  if (!desktop_status_path()) {
    EXPECT_TRUE(clear_desktop_status(*state).ok());
    EXPECT_EQ(write_desktop_status(*state).error(), "Could not determine home directory");
  }
}

TEST_F(DesktopStatusTest, WriteFailureIsReported) {
  // A folder where the file should be cannot be replaced by the write.
  fs::create_directories(file / "child");
  const Status s = write_desktop_status(*state);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().starts_with("Failed to write desktop status: ")) << s.error();
  // The folder isn't empty, so it can't be removed as a plain file or an empty folder would be,
  // and clearing fails too.
  const Status c = clear_desktop_status(*state);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().starts_with("Failed to clear desktop status: ")) << c.error();
}

TEST_F(DesktopStatusTest, HeartbeatWritesAtOnceAndStopsWithTheFlag) {
  auto running = std::make_shared<std::atomic<bool>>(true);
  // std::thread copies its arguments, so the state needs std::ref; the flag is a shared pointer
  // and its copy still points to the same value.
  std::thread beat(desktop_status_heartbeat, running, std::ref(*state));
  // Waits up to 5 s, in 500 steps of 10 ms, and ends as soon as the file appears.
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(file));
  running->store(false);
  beat.join();  // ends at its next one-second check
  fs::remove(file);
  // The thread has been joined, so nothing is left that could write the file again.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DesktopStatusTest, HeartbeatWithFlagAlreadyClearWritesNothing) {
  auto running = std::make_shared<std::atomic<bool>>(false);
  // Called on the test's own thread, so the test would hang if the heartbeat didn't look at the
  // flag.
  desktop_status_heartbeat(running, *state);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DesktopStatusTest, ShutdownStopsTheHeartbeatAndDeletesTheFile) {
  ASSERT_TRUE(start_desktop_status_heartbeat(*state).ok());
  EXPECT_TRUE(state->heartbeat_running->load());
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(file));
  ::testing::internal::CaptureStderr();
  stop_heartbeat_and_clear_desktop_status(*state);
  // A normal shutdown must not print anything, so an error while clearing would show up here.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(state->heartbeat_running->load());
  EXPECT_FALSE(fs::exists(file));
  // The detached thread sees the flag within a second and never writes again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace velna
