// Child processes through posix_spawn, read over a pipe with a deadline.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace velna {
namespace {

using Clock = std::chrono::steady_clock;

// Pairs init with destroy, so that a return on a failed start releases the file actions too. Not
// to be copied: both copies would destroy the same actions.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() { posix_spawnattr_init(&attr); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

// Waits for the child; kills it first when `kill_first` is set.
int reap(pid_t pid, bool kill_first) {
  // SIGKILL cannot be caught or ignored, so the wait below does not hang on a child that handles
  // other signals.
  if (kill_first) ::kill(pid, SIGKILL);
  int status = 0;
  // A signal to this thread can interrupt the wait; giving up then would leave the dead child as a
  // zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<ChildRun> run_child_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   int stdin_fd, const ChildRunLimits& limits) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return fail(fmt::format("Failed to start {}: {}", program.native(), os_error_text(errno)));
  }
  // Owned from here on, so every return below closes whichever ends are still open.
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  // Every descriptor of ours is close-on-exec; dup2 hands the child exactly
  // these three.
  SpawnActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa.actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling and nothing blocked,
  // whatever this thread has set.
  SpawnAttributes sa;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is reset by name; the empty mask takes
  // care of blocked ones.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string path_text = program.native();
  argv.push_back(path_text.data());
  // argv wants writable char pointers, so the arguments are copied. The copies must outlive the
  // spawn call and stay unchanged once their pointers are taken.
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, so the message is made from
  // `err`.
  if (const int err = ::posix_spawn(&pid, path_text.c_str(), &fa.actions, &sa.attr, argv.data(), environ); err != 0) {
    return fail(fmt::format("Failed to start {}: {}", program.native(), os_error_text(err)));
  }
  // While this process holds a write end, the pipe never reports end of output, and the loop below
  // would run on to the deadline after the child had exited.
  write_end.reset();

  ChildRun run;
  // One deadline for both loops: time spent reading is taken from the time left to exit.
  const auto deadline = Clock::now() + limits.time_limit;
  char chunk[1 << 16];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      run.end = ChildRun::End::TimedOut;
      reap(pid, true);
      return run;
    }
    if (limits.cancelled && limits.cancelled()) {
      run.end = ChildRun::End::Cancelled;
      reap(pid, true);
      return run;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    // The wait is cut to 100 ms when there is a `cancelled` to ask, else to a second, and never
    // passes the deadline: with 40 ms left it waits at most 40.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, limits.cancelled ? 100 : 1000)));
    if (ready < 0 && errno != EINTR) break;
    // Nothing to read yet, or a signal came: go round again, so that the deadline and `cancelled`
    // are looked at.
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output (or a broken pipe): the child is done writing
    run.output.append(chunk, static_cast<size_t>(n));
    // Checked after the append, so the output kept may pass the limit by less than one chunk: with
    // a limit of 100,000, two full reads of 65,536 leave 131,072 bytes.
    if (limits.max_output > 0 && run.output.size() > limits.max_output) {
      run.end = ChildRun::End::TooMuchOutput;
      reap(pid, true);
      return run;
    }
  }

  // The output is complete; the child still gets the rest of its time to exit.
  int status = 0;
  for (;;) {
    // A child can close its output long before it exits. WNOHANG answers 0 while it runs, which
    // leaves room to check for cancelling and the deadline between tries.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (limits.cancelled && limits.cancelled()) {
      run.end = ChildRun::End::Cancelled;
      reap(pid, true);
      return run;
    }
    if (Clock::now() >= deadline) {
      run.end = ChildRun::End::TimedOut;
      reap(pid, true);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (WIFSIGNALED(status)) {
    run.end = ChildRun::End::Signaled;
    run.code = WTERMSIG(status);
  } else {
    run.end = ChildRun::End::Exited;
    run.code = WEXITSTATUS(status);
  }
  return run;
}

}  // namespace velna
