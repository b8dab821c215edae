// The setup step and the shutdown step of the application.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "shell/app_setup.hpp"
#include "support/background.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

// Runs the setup and shutdown steps of the application against a temporary home folder, and
// watches what they leave: lock reports, warnings, the heartbeat flag and the status file. HOME
// and the log sink are set before a test calls setup_app, because setup and its background work
// use both. TearDown closes the window again even when a test has done so, then takes away the
// sink, which holds a pointer to this object, and restores HOME last. The sink may be called from
// other threads, so it adds to the warnings under a mutex.
class AppSetupTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Members are initialised in the order they are declared: dir has to come before home, and home
  // before status_file.
  fs::path home = dir.mkdir("home");
  fs::path status_file = home / ".velna" / "desktop_status.json";
  std::unique_ptr<AppState> state = new_app_state();
  // This is read while the object is built, before SetUp changes HOME. The test for null is needed
  // because a std::string cannot be made from a null pointer.
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  std::mutex log_mutex;
  std::vector<std::string> warnings;

  void SetUp() override {
    setenv("HOME", home.c_str(), 1);
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard lock(log_mutex);
      if (r.level == LogLevel::Warn) warnings.push_back(std::string(r.target) + ": " + std::string(r.message));
    });
  }
  void TearDown() override {
    handle_window_destroyed(*state);
    set_log_sink({});
    setenv("HOME", saved_home.c_str(), 1);
  }

  void stale_lock(const char* file) {
    const fs::path lock = dir.mkdir("home/.velna/" + std::string(file) + ".lock");
    // The lock is a folder, and its age is set back by 60 seconds so that setup takes it as left
    // over from an earlier run.
    testing::set_age_seconds(lock, 60);
  }

  void wait_for_status_file() {
    // Gives up quietly after 500 waits of 10 ms, about five seconds, so the caller has to check
    // that the file exists.
    for (int i = 0; i < 500 && !fs::exists(status_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST_F(AppSetupTest, StaleLocksAreReportedOnceAndKeptForThePage) {
  stale_lock("desktop_status.json");
  stale_lock("config.json");
  ::testing::internal::CaptureStderr();
  setup_app(*state, [] { return Status(); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The locks were made in the other order, so this also checks that the names are sorted.
  EXPECT_NE(err.find("Cleaned stale config locks at startup: [\"config.json\", \"desktop_status.json\"]\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(copy_locked(state->startup_stale_locks), (std::vector<std::string>{"config.json", "desktop_status.json"}));
  // The report goes to stderr and into the state, and is not logged as a warning.
  EXPECT_TRUE(warnings.empty());
}

TEST_F(AppSetupTest, StartsTheHeartbeatAndShutdownRemovesTheStatus) {
  ::testing::internal::CaptureStderr();
  setup_app(*state, [] { return Status(fail("xdg-mime: not found")); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Cleaned stale"), std::string::npos) << err;
  EXPECT_TRUE(copy_locked(state->startup_stale_locks).empty());
  // A failed registration is only a warning: setup goes on, and the heartbeat checked below still
  // starts.
  EXPECT_EQ(warnings, std::vector<std::string>{"velna_lib: Failed to register deep link schemes: xdg-mime: not found"});
  EXPECT_TRUE(state->heartbeat_running->load());
  // The flag is set when setup returns, but the file may appear a little later.
  wait_for_status_file();
  EXPECT_TRUE(fs::exists(status_file));

  ::testing::internal::CaptureStderr();
  handle_window_destroyed(*state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(state->heartbeat_running->load());
  EXPECT_FALSE(fs::exists(status_file));
  // Closing again with the file already gone prints nothing.
  ::testing::internal::CaptureStderr();
  handle_window_destroyed(*state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(AppSetupTest, ARegistrationInTheBackgroundDoesNotHoldUpTheSetupAndStillWarns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the background thread writes it while the test reads it.
  std::atomic<bool> registered{false};
  ::testing::internal::CaptureStderr();
  setup_app(*state, registration_in_background([&] {
              // Bounded, so that a registration run in line fails the test
              // below instead of hanging it.
              released.wait_for(std::chrono::seconds(5));
              registered = true;
              return Status(fail("xdg-mime: not found"));
            }));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(registered.load());
  EXPECT_TRUE(state->heartbeat_running->load());
  // The registration is let go before the wait for idle; otherwise it would sit out its own five
  // seconds first.
  release.set_value();
  // The heartbeat is background work too: it ends with the window.
  handle_window_destroyed(*state);
  // The lambda holds references to this test's locals, so its work has to end before they do. Its
  // warning is also complete only then.
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(registered.load());
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(warnings, std::vector<std::string>{"velna_lib: Failed to register deep link schemes: xdg-mime: not found"});
}

}  // namespace
}  // namespace velna
