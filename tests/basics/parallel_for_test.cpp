// parallel_for on the process-wide pool of kept helpers: every index once,
// runs from many threads at once, runs inside runs, and a run that has
// returned is never touched again by a helper that turns up late.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/parallel_for.hpp"

namespace velna {
namespace {

// How often each index was called; true when every one was called exactly once.
bool each_once(const std::vector<std::atomic<int>>& calls) {
  for (const auto& c : calls) {
    if (c.load() != 1) return false;
  }
  return true;
}

TEST(ParallelFor, EveryIndexIsCalledExactlyOnce) {
  struct Case {
    size_t n;
    unsigned threads;
    size_t min_per_thread;
  };
  const std::vector<Case> cases = {
      {0, 8, 1},  {1, 8, 1},  {2, 8, 1},  {7, 8, 1},      {8, 8, 8},     {9, 8, 8}, {64, 8, 8},
      {100, 1, 1}, {100, 0, 1}, {100, 8, 0}, {1000, 64, 1}, {5000, 8, 16}, {3, 3, 1},
  };
  for (int round = 0; round < 20; ++round) {
    for (const Case& c : cases) {
      std::vector<std::atomic<int>> calls(c.n);
      parallel_for(c.n, c.threads, c.min_per_thread, [&](size_t i) { calls[i].fetch_add(1); });
      // Read at once: every call has returned when parallel_for does.
      ASSERT_TRUE(each_once(calls)) << "n " << c.n << " threads " << c.threads << " min " << c.min_per_thread;
    }
  }
}

TEST(ParallelFor, RunsFromManyThreadsAtOnceAllComplete) {
  const std::vector<size_t> sizes = {0, 1, 2, 5, 16, 17, 64, 300, 2000};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int run = 0; run < 200; ++run) {
        const size_t n = sizes[(run + t) % sizes.size()];
        std::vector<std::atomic<int>> calls(n);
        std::atomic<size_t> sum{0};
        parallel_for(n, 8, 1 + run % 4, [&](size_t i) {
          calls[i].fetch_add(1);
          sum.fetch_add(i);
        });
        if (!each_once(calls) || sum.load() != (n == 0 ? 0 : n * (n - 1) / 2)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A work item that itself runs parallel_for waits for no helper that is busy
// with the outer run: both complete.
TEST(ParallelFor, ARunInsideAWorkItemCompletes) {
  constexpr size_t kOuter = 40;
  constexpr size_t kInner = 300;
  std::vector<std::atomic<int>> calls(kOuter * kInner);
  parallel_for(kOuter, 16, 1, [&](size_t i) {
    parallel_for(kInner, 16, 1, [&](size_t j) { calls[i * kInner + j].fetch_add(1); });
  });
  EXPECT_TRUE(each_once(calls));
}

// With every helper of the pool held by another run, a new run is done by
// its caller alone: it waits for no helper that has not started on it.
TEST(ParallelFor, ARunCompletesWhileEveryHelperIsBusy) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int holding = 0;
  // More items than the pool keeps helpers (32) plus the caller.
  constexpr size_t kHeld = 33;
  std::thread holder([&] {
    parallel_for(kHeld, kHeld, 1, [&](size_t) {
      std::unique_lock lock(m);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    // Wait until the pool's helpers hold items (all of them, unless the pool
    // is smaller here); the run below is checked either way.
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return holding == static_cast<int>(kHeld); });
    EXPECT_GE(holding, 2);
  }
  std::vector<std::atomic<int>> calls(1000);
  parallel_for(calls.size(), 8, 1, [&](size_t i) { calls[i].fetch_add(1); });
  EXPECT_TRUE(each_once(calls));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(holding, static_cast<int>(kHeld));
}

std::atomic<long> g_calls{0};
std::atomic<int> g_inside{0};

// Many short runs whose items all end on the caller before the helpers get
// to them: the work is a lambda over state that ends with each run, so a
// helper that called it late would touch a dead frame (caught by the
// address sanitizer) and show up in the count of calls.
TEST(ParallelFor, HelpersThatStartLateTouchNothingOfAnEndedRun) {
  g_calls = 0;
  long expected = 0;
  int inside_at_return = 0;
  for (int run = 0; run < 3000; ++run) {
    const size_t n = 2 + run % 7;
    {
      std::vector<int> local(n, 0);
      int total = 0;
      parallel_for(n, 8, 1, [&local, &total](size_t i) {
        g_calls.fetch_add(1);
        g_inside.fetch_add(1);
        local[i] += 1;
        std::atomic_ref<int>(total).fetch_add(1);
        g_inside.fetch_sub(1);
      });
      inside_at_return += g_inside.load() != 0;
      EXPECT_EQ(total, static_cast<int>(n));
      for (int v : local) ASSERT_EQ(v, 1);
    }
    expected += static_cast<long>(n);
  }
  // Give late helpers time to do what they would do, then look.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_calls.load(), expected);
  EXPECT_EQ(inside_at_return, 0);
}

}  // namespace
}  // namespace velna
