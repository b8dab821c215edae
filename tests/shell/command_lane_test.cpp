// The lane of the window's commands: off the calling thread, one at a time,
// in the order posted; a command that takes long holds up only those behind
// it, never the thread that posts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/command_lane.hpp"
#include "support/background.hpp"

namespace velna {
namespace {

TEST(CommandLane, RunsOffThePostingThreadInOrderAndOneAtATime) {
  auto lane = std::make_shared<CommandLane>();
  std::mutex mutex;
  std::vector<int> order;
  int running = 0, most_at_once = 0;
  bool on_poster = false;
  const auto poster = std::this_thread::get_id();
  // The first holds the lane until the poster lets it go.
  std::promise<void> go;
  auto gate = go.get_future().share();
  post_to_lane(lane, [gate] { gate.wait(); });
  for (int i = 0; i < 200; ++i) {
    post_to_lane(lane, [&, i] {
      std::lock_guard lock(mutex);
      most_at_once = std::max(most_at_once, ++running);
      on_poster = on_poster || std::this_thread::get_id() == poster;
      order.push_back(i);
      --running;
    });
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());  // all still behind the first: posting never waited for it
  }
  go.set_value();
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_FALSE(on_poster);

  // Posted again after the lane ran dry: it starts again.
  std::promise<void> again;
  post_to_lane(lane, [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));
}

TEST(CommandLane, RunsOnTheCallingThreadWhenNoJobCanStart) {
  auto lane = std::make_shared<CommandLane>();
  background().stop_and_join();  // as the process ends
  std::thread::id ran_on;
  post_to_lane(lane, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  background().resume();
}

}  // namespace
}  // namespace velna
