#pragma once
// Runs work(i) for every i in [0, n) on up to `threads` threads; the calling
// thread takes part, and when no thread can be started it does all the work
// itself. Returns when every call has returned. Calls may run in any order.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace velna {

// The threads worth starting for work spread over many items: the cores,
// at most `cap`.
inline unsigned worker_threads(unsigned cap) {
  return std::max(1u, std::min(cap, std::thread::hardware_concurrency()));
}

// `min_per_thread` keeps small inputs on fewer threads (starting a thread
// costs more than a few items).
template <class F>
void parallel_for(size_t n, unsigned threads, size_t min_per_thread, F&& work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  const size_t extra = std::min<size_t>(threads > 0 ? threads - 1 : 0, n / std::max<size_t>(1, min_per_thread));
  std::vector<std::thread> started;
  started.reserve(extra);
  for (size_t t = 0; t < extra; ++t) {
    try {
      started.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  for (auto& t : started) t.join();
}

}  // namespace velna
