// The inference engine over the life of a process: embedders made, used and
// released on several threads at once, and processes that used the engine
// (the shared embedder alive to the end) exiting without waiting on it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "model_fixture.hpp"
#include "semantic/embedder.hpp"

namespace velna {
namespace {

using testing::stand_in_model_dir;

const std::vector<std::string> kTexts = {"the cat and the dog", "ships sail the sea", ""};

// Each thread makes its own embedders, uses each beside the shared one and
// drops it; every vector equals the shared embedder's.
void churn_embedders(int threads, int rounds) {
  auto shared = shared_embedder(stand_in_model_dir("bag_of_words"));
  ASSERT_TRUE(shared.ok()) << shared.error();
  auto expected = embed_texts(**shared, kTexts);
  ASSERT_TRUE(expected.ok()) << expected.error();
  std::vector<std::thread> workers;
  std::vector<std::string> failures(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        auto own = load_onnx_embedder(stand_in_model_dir("bag_of_words"));
        if (!own) {
          failures[static_cast<size_t>(t)] = own.error();
          return;
        }
        auto mine = embed_texts(**own, kTexts);
        auto theirs = embed_texts(**shared, kTexts);
        if (!mine || !theirs || *mine != *expected || *theirs != *expected) {
          failures[static_cast<size_t>(t)] = "vectors differ in round " + std::to_string(r);
          return;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(EngineLifetime, EmbeddersMadeUsedAndReleasedOnSeveralThreads) { churn_embedders(4, 6); }

// Run only as a child of the test below: uses the engine and returns, so
// that the process ends with the shared embedder alive.
TEST(EngineLifetime, DISABLED_ChildUsesTheEngineAndEnds) { churn_embedders(3, 2); }

// The threads' stacks of a child that did not end, when gdb is at hand:
// where it waits is what a hang report needs.
void print_stacks(pid_t pid) {
  const std::string command = "gdb -p " + std::to_string(pid) +
                              " -batch -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^(Thread|#)'";
  if (std::system("command -v gdb >/dev/null 2>&1") == 0) (void)std::system(command.c_str());
}

// Releasing a session, or ending the process, once waited on the engine's
// threads and could hang forever; many processes at once make that likely.
// Each child must end (successfully) before the bound; one that does not is
// killed and named.
TEST(EngineLifetime, ProcessesThatUsedTheEngineEndWithoutWaitingOnIt) {
  constexpr int kChildren = 12;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl("/proc/self/exe", "child", "--gtest_filter=EngineLifetime.DISABLED_ChildUsesTheEngineAndEnds",
            "--gtest_also_run_disabled_tests", "--gtest_brief=1", static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(pid);
  }
  // A bounded wait for liveness, not a measure of speed: a healthy child
  // ends in a few seconds on a loaded machine, in half a minute with the
  // sanitizers on.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kBound = std::chrono::seconds(240);
#else
  constexpr auto kBound = std::chrono::seconds(60);
#endif
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  std::vector<std::string> problems;
  for (const pid_t pid : children) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      print_stacks(pid);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      problems.push_back("child " + std::to_string(pid) + " did not end");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      problems.push_back("child " + std::to_string(pid) + " ended with status " + std::to_string(status));
    }
  }
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace
}  // namespace velna
