// The process-wide background work: stop_and_join returns only once every
// thread it started has ended, thread-local clean-up included. Libraries
// such as the TLS one free per-thread state there; a thread still in it
// while the process exits races their exit handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/background.hpp"

namespace velna {
namespace {

std::atomic<int> g_cleanups_done{0};

struct SlowThreadCleanup {
  bool used = false;
  ~SlowThreadCleanup() {
    if (!used) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    g_cleanups_done.fetch_add(1);
  }
};

thread_local SlowThreadCleanup t_cleanup;

TEST(Background, StopAndJoinWaitsForEachThreadToEndWhole) {
  g_cleanups_done = 0;
  constexpr int kJobs = 6;
  std::atomic<int> ran{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(background().spawn([&] {
      t_cleanup.used = true;
      ran.fetch_add(1);
    }).ok());
  }
  background().stop_and_join();
  EXPECT_EQ(ran.load(), kJobs);
  EXPECT_EQ(g_cleanups_done.load(), kJobs);

  // Refused while stopped; taken again after resume, and threads of ended
  // jobs are joined along the way.
  EXPECT_FALSE(background().spawn([] {}).ok());
  background().resume();
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(background().spawn([&] { ran.fetch_add(1); }).ok());
  }
  EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  background().stop_and_join();
  background().resume();
  EXPECT_EQ(ran.load(), kJobs + 50);
}

TEST(Background, AJobMayStartAnother) {
  std::atomic<int> ran{0};
  ASSERT_TRUE(background().spawn([&] {
    ran.fetch_add(1);
    (void)background().spawn([&] { ran.fetch_add(1); });
  }).ok());
  // The inner job is counted before the outer one ends.
  EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  background().stop_and_join();
  background().resume();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace velna
