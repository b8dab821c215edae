#pragma once
// Where the back end runs work off the calling thread: the tasks of the
// asynchronous commands and the background jobs (graph rebuild and saver,
// semantic workers, text-cache scans, heartbeat). Everything started here is
// counted, so a front end can wait until the work it started has finished,
// and stopped: every way out of the process (window closed, a terminating
// signal, the end of velna-cli, an AppState destroyed) asks the jobs to stop
// and waits until each has ended, before the state they use goes away.
//
// A job polls stop_requested() between its steps (a file, a chunk, a
// document) and, once it is true, ends soon: it saves what must survive and
// publishes nothing more. Safe for concurrent use by any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "support/result.hpp"

namespace velna {

class Background {
 public:
  // Starts fn on a new thread. wait_idle waits for its end through the
  // count; stop_and_join also joins the thread, so that no thread is still
  // ending (running its thread-local clean-up in libraries such as the TLS
  // one) while the process exits. Threads whose job has ended are joined at
  // the next spawn. A thread that cannot be
  // started, or a start while a stop is under way, is an error for that job
  // only ("Failed to start background thread: {}").
  Status spawn(std::function<void()> fn);
  // Waits until no started work is running, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit);
  int running() const;

  // Asks every job to end at its next check and wakes the jobs asleep in
  // pause(). New jobs are refused until resume().
  void request_stop();
  bool stop_requested() const { return stopping_.load(std::memory_order_acquire); }
  // Sleeps for `d` unless a stop is asked first; true when a stop was asked
  // (at once when one already was).
  bool pause(std::chrono::milliseconds d);
  // request_stop(), then waits until every job has ended. Never call it from
  // a job.
  void stop_and_join();
  // Takes jobs again after stop_and_join, for a process that goes on (a test
  // that makes another state).
  void resume();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  std::atomic<bool> stopping_{false};
  std::list<std::thread> threads_;       // started and not yet joined
  std::vector<std::thread::id> ended_;   // of those, the ones whose job has ended
  // Takes the threads whose job has ended out of threads_. Expects mutex_.
  std::list<std::thread> take_ended_locked();
};

// The process-wide instance; it outlives every thread it started.
Background& background();

// Stops and joins the process's background work when it goes out of scope.
// Declare it after everything the jobs may reach (the state, the event sink),
// so that it runs before they are destroyed.
struct JoinBackgroundOnExit {
  JoinBackgroundOnExit() = default;
  JoinBackgroundOnExit(const JoinBackgroundOnExit&) = delete;
  JoinBackgroundOnExit& operator=(const JoinBackgroundOnExit&) = delete;
  ~JoinBackgroundOnExit() { background().stop_and_join(); }
};

}  // namespace velna
