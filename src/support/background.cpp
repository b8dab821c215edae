#include "support/background.hpp"

#include <system_error>
#include <thread>

namespace velna {

Status Background::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (stop_requested()) return fail("Failed to start background thread: the application is shutting down");
    ++running_;
  }
  try {
    std::thread(
        [this](std::function<void()> job) {
          job();
          job = nullptr;  // what it holds goes before the count says it ended
          std::lock_guard lock(mutex_);
          if (--running_ == 0) changed_.notify_all();
        },
        std::move(fn))
        .detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) changed_.notify_all();
    return fail(std::string("Failed to start background thread: ") + e.what());
  }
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
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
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
