#pragma once
// The lane the window's commands run in: one at a time, in the order the
// page asked for them, on a thread of the background work. The window's own
// thread then stays free to draw and to take input while a command reads a
// large project (the first checkpoint of a vault, a comparison of every note
// with a checkpoint), and commands still never overtake one another, as when
// they ran on the window's thread. Asynchronous commands start their own
// tasks from here as before.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace velna {

struct CommandLane {
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;  // under mutex
  bool draining = false;                      // a job runs what waits; under mutex
};

// Queues `work` behind what waits and starts the lane's job when none runs.
// When no job can start (the process is stopping), what waits runs on the
// calling thread. Safe from any thread.
void post_to_lane(const std::shared_ptr<CommandLane>& lane, std::function<void()> work);

}  // namespace velna
