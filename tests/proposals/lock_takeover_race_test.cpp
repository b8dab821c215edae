// Several processes that find a lock left by a process that has ended, all at
// once: one takes it over and the others wait for it, never taking over the
// live lock that took its name (on ext4 a folder made right after another is
// removed often gets the same inode number), so no read-modify-write of the
// file it guards is lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "state/atomic_store.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::read_file;
using velna::testing::TempDir;

// In a child: waits until the pipe closes, then adds one to the count under
// the file's lock.
[[noreturn]] void add_one_under_the_lock(const TempDir& folder, int start) {
  char byte;
  (void)::read(start, &byte, 1);
  auto dir = open_project_dir(folder.str());
  if (!dir) ::_exit(4);
  {
    auto lock = acquire_file_lock(*dir, "count.json");
    if (!lock) ::_exit(5);
    const int count = std::stoi(read_file(folder / "count.json"));
    if (!write_atomic(*dir, "count.json", std::to_string(count + 1))) ::_exit(6);
  }
  ::_exit(0);
}

// The lock as a process leaves it when it is killed while holding it.
void leave_lock_of_an_ended_process(const TempDir& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto dir = open_project_dir(folder.str());
    ::_exit(dir && acquire_file_lock(*dir, "count.json") ? 0 : 4);  // never released
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct Race {
  int processes;
  int rounds;  // each as long as the processes take the lock in turn, and flush
};

class LockTakeoverRace : public ::testing::TestWithParam<Race> {};

TEST_P(LockTakeoverRace, NoChangeIsLost) {
  const int processes = GetParam().processes;
  TempDir folder;
  for (int round = 0; round < GetParam().rounds; ++round) {
    SCOPED_TRACE(round);
    folder.write("count.json", "0");
    leave_lock_of_an_ended_process(folder);
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int k = 0; k < processes; ++k) {
      const pid_t child = ::fork();
      if (child == 0) {
        ::close(start[1]);
        add_one_under_the_lock(folder, start[0]);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);  // all start at once
    for (const pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(read_file(folder / "count.json"), std::to_string(processes));
    ASSERT_FALSE(fs::exists(folder / "count.json.lock"));
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, LockTakeoverRace, ::testing::Values(Race{2, 60}, Race{4, 25}),
                         [](const auto& info) { return std::to_string(info.param.processes) + "_processes"; });

}  // namespace
}  // namespace velna
