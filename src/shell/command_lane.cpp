/*
 * Runs queued work one item at a time; the draining flag, read and set under the lane's mutex,
 * keeps a lane to one drain loop at a time.
 */
#include "shell/command_lane.hpp"

#include "support/background.hpp"

namespace velna {
namespace {

// Runs what waits, oldest first, until nothing does.
void drain(const std::shared_ptr<CommandLane>& lane) {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(lane->mutex);
      if (lane->waiting.empty()) {
        lane->draining = false;
        return;
      }
      next = std::move(lane->waiting.front());
      lane->waiting.pop_front();
    }
    // Called with the mutex released, so the work may itself post to this lane.
    next();
  }
}

}  // namespace

void post_to_lane(const std::shared_ptr<CommandLane>& lane, std::function<void()> work) {
  {
    std::lock_guard lock(lane->mutex);
    lane->waiting.push_back(std::move(work));
    if (lane->draining) return;
    lane->draining = true;
  }
  if (!background().spawn([lane] { drain(lane); })) drain(lane);
}

}  // namespace velna
