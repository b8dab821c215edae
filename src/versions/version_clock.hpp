#pragma once
// The clock that recording, the activity feed and thinning read, injectable
// so that tests see a fixed time. Days and weeks are always UTC calendar days
// and ISO weeks: the machine's time zone never changes what is kept.
#include <functional>

#include "records/json/datetime.hpp"

namespace velna {

struct VersionClock {
  std::function<DateTime()> now = utc_now;
};

}  // namespace velna
