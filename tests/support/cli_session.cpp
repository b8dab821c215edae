/*
 * Runs velna-cli as a child process, either as a session that trades request and reply lines over
 * two pipes or as a single run whose output is collected. Both go through spawn, which sends
 * standard error to a temporary file, so only standard output has to be read while the child runs.
 * In a session, a request is written whole and lines are then read until one is not an event;
 * event lines go to events_. finish() ends the session by closing the child's input, draining its
 * output and waiting for it, and the destructor calls it if the test did not.
 */
#include "support/cli_session.hpp"

#include <atomic>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "records/json/codec.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna::testing {

std::string json_string(std::string_view text) { return json::to_compact(std::string(text)); }
std::string path_arg(std::string_view path) { return "{\"path\":" + json_string(path) + "}"; }

std::string reply_member(const std::string& reply, const std::string& key) {
  auto v = json::parse_value(reply);
  if (!v || !v->contains(key)) return "";
  return (*v)[key].is_string() ? (*v)[key].get<std::string>() : (*v)[key].dump();
}
std::string args(const nlohmann::json& value) { return value.dump(); }

namespace {

std::string cli_path() { return std::string(VELNA_BINARY_DIR) + "/velna-cli"; }

// The process id keeps test programs that run side by side apart, and the counter does the same
// for the runs within one program.
std::string new_stderr_path() {
  static std::atomic<int> counter{0};  // runs may start on several threads at once
  return (std::filesystem::temp_directory_path() /
          ("velna-cli-err-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
      .string();
}

// The parent returns at once with the child's id, or -1 when fork fails; everything after that
// check runs in the child and never returns.
pid_t spawn(const std::string& home, const std::vector<std::string>& args, int in_fd, int out_fd,
            const std::string& err_path, const std::vector<std::string>& wrapper = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (err >= 0) dup2(err, 2);
  // Drops the inherited pipe ends, those of other open sessions included. A child that kept a copy
  // of its own input's write end would never see end of file when finish() closes to_child_.
  for (int fd = 3; fd < 256; ++fd) close(fd);
  setenv("HOME", home.c_str(), 1);
  std::vector<std::string> words = wrapper;
  words.push_back(cli_path());
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // With a wrapper, argv[0] is the wrapper, searched for in PATH when its name has no slash, and
  // velna-cli's path is just one of its arguments.
  execvp(argv[0], argv.data());
  // Reached only when the program could not be started. _exit skips the exit handlers and stream
  // buffers copied from the test process.
  _exit(127);
}

}  // namespace

CliSession::CliSession(const std::string& home, const std::vector<std::string>& options,
                       const std::vector<std::string>& wrapper) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  stderr_path_ = new_stderr_path();
  std::vector<std::string> args = options;
  args.push_back("--script");
  pid_ = spawn(home, args, in[0], out[1], stderr_path_, wrapper);
  // The parent must let go of the child's ends: while out[1] stayed open here, reading from_child_
  // would never report end of file.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
}

CliSession::~CliSession() {
  // status_ stays -1 until the child has been waited for, so this does nothing after an explicit
  // finish().
  if (pid_ > 0 && status_ < 0) finish();
  if (from_child_ >= 0) close(from_child_);
  std::error_code ec;
  std::filesystem::remove(stderr_path_, ec);
}

// buffer_ keeps whatever a read brought beyond the first newline, so a line split over several
// reads is joined and several lines from one read come out one at a time. End of file or a read
// error gives an empty string.
std::string CliSession::read_reply_line() {
  while (true) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (line.rfind("{\"event\":", 0) == 0) {
        events_.push_back(line);
        continue;
      }
      return line;
    }
    char buf[4096];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) return "";
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string CliSession::send_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* p = text.data();
  size_t left = text.size();
  // A pipe may take only part of a long request, so the rest is sent from where the last write
  // stopped.
  while (left > 0) {
    const ssize_t n = write(to_child_, p, left);
    if (n <= 0) return "";
    p += n;
    left -= static_cast<size_t>(n);
  }
  return read_reply_line();
}

std::string CliSession::call(std::string_view command, std::string_view args_json) {
  std::string line = "{\"command\":\"";
  line += command;
  line += "\",\"args\":";
  line += args_json;
  line += "}";
  return send_line(line);
}

std::string CliSession::ok(std::string_view command, std::string_view args_json) {
  const std::string reply = call(command, args_json);
  if (reply.rfind("{\"ok\":", 0) != 0) return "";
  // The prefix takes six characters and the closing brace one: {"ok":null} has 11, so four are
  // taken from position 6, giving null.
  return reply.substr(6, reply.size() - 7);
}

std::string CliSession::error(std::string_view command, std::string_view args_json) {
  const std::string reply = call(command, args_json);
  auto v = json::parse_value(reply);
  if (!v || !v->contains("error")) return "";
  return (*v)["error"].get<std::string>();
}

// Closing the input comes first, since it is the end of file that tells the child no more requests
// follow; the output is drained before waiting because a child blocked on a full pipe could not
// exit. Later calls return the stored status.
int CliSession::finish() {
  if (status_ >= 0) return status_;
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
  // Drain what is left (events written at the end).
  while (true) {
    char buf[4096];
    const ssize_t n = read(from_child_, buf, sizeof buf);
    if (n <= 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    if (line.rfind("{\"event\":", 0) == 0) events_.push_back(line);
  }
  int st = 0;
  waitpid(pid_, &st, 0);
  // Death by signal becomes 128 plus its number, so SIGKILL (9) gives 137. The value is never
  // negative, which is how the other methods know the child is gone.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

void CliSession::signal(int sig) {
  // Once the child has been waited for, the system may give its id to another process, so no
  // signal is sent then.
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

std::string CliSession::stderr_text() { return read_file(stderr_path_); }

CliRun run_cli(const std::string& home, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const int devnull = open("/dev/null", O_RDONLY);
  const std::string err_path = new_stderr_path();
  const pid_t pid = spawn(home, args, devnull, out[1], err_path);
  close(devnull);
  close(out[1]);
  CliRun run{-1, "", ""};
  // Output is read to its end before waitpid, as a child with more to print than the pipe holds
  // would otherwise never exit.
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  run.err = read_file(err_path);
  std::error_code ec;
  std::filesystem::remove(err_path, ec);
  return run;
}

}  // namespace velna::testing
