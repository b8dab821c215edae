/*
 * Runs each job on a thread of its own and keeps the thread list, the ids of ended threads and the
 * running count in step under mutex_. A job's thread reports its own end under that lock, and a
 * later spawn or stop_and_join joins it. Waiters for idleness and sleepers in pause share
 * changed_, so each rechecks its own condition on waking.
 */
#include "support/background.hpp"

#include <algorithm>
#include <system_error>

namespace velna {
namespace {

void join_all(std::list<std::thread>& threads) {
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a job may not wait for itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

}  // namespace

std::list<std::thread> Background::take_ended_locked() {
  std::list<std::thread> ended;
  for (auto it = threads_.begin(); it != threads_.end();) {
    // Taken before the splice, which moves the node into the other list; stepping from it
    // afterwards would walk that list instead.
    const auto next = std::next(it);
    // A thread's id cannot be reused until it is joined, so a match is never a newer thread.
    if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
      ended.splice(ended.end(), threads_, it);
    }
    it = next;
  }
  ended_.clear();
  return ended;
}

Status Background::spawn(std::function<void()> fn) {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stop_requested()) return fail("Failed to start background thread: the application is shutting down");
    ended = take_ended_locked();
    try {
      // The new thread waits for mutex_ before it can say it ended, so it is
      // listed and counted first.
      threads_.emplace_back(
          [this](std::function<void()> job) {
            job();
            job = nullptr;  // what it holds goes before the count says it ended
            std::lock_guard lock(mutex_);
            ended_.push_back(std::this_thread::get_id());
            if (--running_ == 0) changed_.notify_all();
          },
          std::move(fn));
      ++running_;
    } catch (const std::system_error& e) {
      join_all(ended);
      return fail(std::string("Failed to start background thread: ") + e.what());
    }
  }
  // Joined with mutex_ released, so a thread slow to finish does not hold up other callers.
  join_all(ended);
  return {};
}

bool Background::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
}

int Background::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Background::request_stop() {
  // Set under mutex_ so that a pause between its check and its sleep cannot miss the wake-up.
  std::lock_guard lock(mutex_);
  stopping_.store(true, std::memory_order_release);
  changed_.notify_all();
}

bool Background::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, d, [&] { return stop_requested(); });
}

void Background::stop_and_join() {
  request_stop();
  std::list<std::thread> ended;
  {
    std::unique_lock lock(mutex_);
    // This wait has no limit: a job that never ends keeps the caller here.
    changed_.wait(lock, [&] { return running_ == 0; });
    ended = std::move(threads_);
    threads_.clear();
    ended_.clear();
  }
  join_all(ended);
}

void Background::resume() {
  std::lock_guard lock(mutex_);
  stopping_.store(false, std::memory_order_release);
}

Background& background() {
  static Background* instance = new Background();  // outlives the threads it started
  return *instance;
}

}  // namespace velna
