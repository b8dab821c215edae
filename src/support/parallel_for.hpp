#pragma once
// Runs work(i) for every i in [0, n) on up to `threads` threads; the calling
// thread takes part, and when no helper can be had it does all the work
// itself. Returns when every call has returned. Calls may run in any order.
//
// The helpers are threads of one pool kept for the life of the process:
// a short run (a few dozen files read or flushed) would otherwise spend
// more on starting and ending threads than on its work. Idle helpers hold
// nothing and wait; the process never waits for them at exit.
#include <algorithm>
#include <cstddef>
#include <thread>
#include <type_traits>

namespace velna {

// The threads worth starting for work spread over many items: the cores,
// at most `cap`.
inline unsigned worker_threads(unsigned cap) {
  return std::max(1u, std::min(cap, std::thread::hardware_concurrency()));
}

// Calls call(work, i) for every i in [0, n) on the calling thread and on up
// to `helpers` threads of the pool (fewer when threads cannot be started);
// returns once every call has returned.
void run_with_helpers(size_t n, void (*call)(void* work, size_t i), void* work, size_t helpers);

// `min_per_thread` keeps small inputs on fewer threads (a helper costs more
// than a few items).
template <class F>
void parallel_for(size_t n, unsigned threads, size_t min_per_thread, F&& work) {
  const size_t helpers = std::min<size_t>({threads > 0 ? threads - 1 : 0, n / std::max<size_t>(1, min_per_thread),
                                           n > 0 ? n - 1 : 0});
  if (helpers == 0) {
    for (size_t i = 0; i < n; ++i) work(i);
    return;
  }
  using Work = std::remove_reference_t<F>;
  run_with_helpers(
      n, [](void* w, size_t i) { (*static_cast<Work*>(w))(i); },
      const_cast<void*>(static_cast<const void*>(&work)), helpers);
}

}  // namespace velna
