// The pool behind parallel_for.
#include "support/parallel_for.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace velna {
namespace {

// Most helpers the pool keeps; a run that asks for more gets these.
constexpr size_t kMaxPoolThreads = 32;

// One run, shared by the caller and every helper handed it. A helper that
// starts after the run has ended finds no item left and touches nothing of
// the caller's; `work` is called only while items remain, and the caller
// waits until no helper is taking items.
struct Run {
  size_t count = 0;
  void (*call)(void*, size_t) = nullptr;
  void* work = nullptr;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable idle;
  unsigned taking = 0;  // helpers inside take_items, under `mutex`
};

void take_items(Run& run) {
  for (size_t i = run.next.fetch_add(1); i < run.count; i = run.next.fetch_add(1)) run.call(run.work, i);
}

void help(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(run->mutex);
    if (run->next.load() >= run->count) return;
    ++run->taking;
  }
  take_items(*run);
  std::lock_guard lock(run->mutex);
  if (--run->taking == 0) run->idle.notify_all();
}

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Run>> waiting;  // one entry per helper asked for
  size_t threads = 0;
};

// Never destroyed: its threads may still wait on it while the process ends.
// A child forked from a process whose helpers wait on the pool gets a pool of
// its own: those threads did not come along, and a condition that had
// waiters in the parent may never return from a signal in the child.
Pool* current_pool = nullptr;

Pool& pool() {
  static const bool made = [] {
    current_pool = new Pool;
    ::pthread_atfork(nullptr, nullptr, [] { current_pool = new Pool; });
    return true;
  }();
  (void)made;
  return *current_pool;
}

void serve(Pool& p) {
  std::unique_lock lock(p.mutex);
  for (;;) {
    p.wake.wait(lock, [&] { return !p.waiting.empty(); });
    std::shared_ptr<Run> run = std::move(p.waiting.front());
    p.waiting.pop_front();
    lock.unlock();
    help(run);
    run.reset();
    lock.lock();
  }
}

// Queues `helpers` requests for the run, starting threads as needed (busy
// helpers take theirs once free, and find the run ended by then).
void hand_out(const std::shared_ptr<Run>& run, size_t helpers) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  const size_t wanted = std::min(helpers, kMaxPoolThreads);
  while (p.threads < wanted) {
    try {
      std::thread([&p] { serve(p); }).detach();
      ++p.threads;
    } catch (const std::system_error&) {
      break;
    }
  }
  for (size_t i = 0; i < std::min(wanted, p.threads); ++i) {
    p.waiting.push_back(run);
    p.wake.notify_one();
  }
}

}  // namespace

void run_with_helpers(size_t n, void (*call)(void*, size_t), void* work, size_t helpers) {
  auto run = std::make_shared<Run>();
  run->count = n;
  run->call = call;
  run->work = work;
  hand_out(run, helpers);
  take_items(*run);
  // Every item is taken; wait for the helpers still inside a call.
  std::unique_lock lock(run->mutex);
  run->idle.wait(lock, [&] { return run->taking == 0; });
}

}  // namespace velna
