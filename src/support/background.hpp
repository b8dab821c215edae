#pragma once
// Where the back end runs work off the calling thread: the tasks of the
// asynchronous commands and the detached background jobs (graph rebuild,
// semantic workers, heartbeat). Everything started here is counted, so a
// headless front end can wait until the work it started has finished.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/result.hpp"

namespace velna {

class Background {
 public:
  // Starts fn on a new detached thread. A thread that cannot be started is an
  // error for that job only.
  Status spawn(std::function<void()> fn);
  // Waits until no started work is running, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);
  int running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

// The process-wide instance.
Background& background();

}  // namespace velna
