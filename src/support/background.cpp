#include "support/background.hpp"

#include <system_error>
#include <thread>

namespace velna {

Status Background::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
    return fail(std::string("Failed to start background thread: ") + e.what());
  }
  return {};
}

bool Background::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

int Background::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

Background& background() {
  static Background* instance = new Background();  // outlives detached threads at exit
  return *instance;
}

}  // namespace velna
