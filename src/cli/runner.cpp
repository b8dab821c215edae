#include "cli/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/request_line.hpp"
#include "shell/app_setup.hpp"
#include "platform/resources.hpp"
#include "commands/dispatcher.hpp"
#include "commands/interrupted_changes.hpp"
#include "records/json/codec.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

namespace velna::cli {
namespace {

// SIGTERM (a logout) and SIGINT (a terminal) end a run the way the end of
// input does, without its wait for the background work: the jobs are told to
// stop and joined, and the exit status is 128 plus the signal's number. The
// handler only notes the signal and wakes the waits below through a pipe.
std::atomic<int> terminating_signal{0};
int signal_pipe[2] = {-1, -1};

extern "C" void note_terminating_signal(int sig) {
  terminating_signal.store(sig);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

void watch_terminating_signals() {
  if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action{};
  action.sa_handler = note_terminating_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

bool signalled() { return terminating_signal.load() != 0; }

// The state of a single command, kept reachable until the process ends.
AppState* left_at_exit = nullptr;

// Once a signal came, the background work is asked to stop (outside the
// handler, where locks may be taken).
void stop_background_when_signalled() {
  if (signalled()) background().request_stop();
}

int exit_status(int status) { return signalled() ? 128 + terminating_signal.load() : status; }

// Waits for the background work, at most `limit`; a signal cuts it short.
void wait_for_background(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!signalled() && std::chrono::steady_clock::now() < deadline) {
    if (background().wait_idle(std::chrono::milliseconds(100))) return;
  }
}

// Lines of a descriptor, each taken by its length (a NUL inside a line stays
// in it); the wait for more input ends when a signal arrives.
class LineSource {
 public:
  explicit LineSource(int fd) : fd_(fd) {}
  // The next line without its line feed, or none at the end of input or on a signal.
  std::optional<std::string> next() {
    for (;;) {
      if (const size_t nl = buffer_.find('\n', start_); nl != std::string::npos) return take(nl, nl + 1);
      if (end_) return start_ < buffer_.size() ? std::optional(take(buffer_.size(), buffer_.size())) : std::nullopt;
      if (signalled()) return std::nullopt;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
      if (::poll(fds, signal_pipe[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        end_ = true;
        continue;
      }
      if (fds[1].revents & POLLIN) continue;  // the signal is checked above
      if (fds[0].revents == 0) continue;
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        end_ = true;
        continue;
      }
      if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::string take(size_t end, size_t next_start) {
    std::string line = buffer_.substr(start_, end - start_);
    start_ = next_start;
    return line;
  }
  int fd_;
  std::string buffer_;
  size_t start_ = 0;
  bool end_ = false;
};

// The reply of one invoke, waited for on the calling thread.
struct PendingReply {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<CommandReply> reply;
};

CommandReply invoke_and_wait(CommandHost& host, std::string name, CommandPayload payload, ReplyStream stream = {}) {
  auto pending = std::make_shared<PendingReply>();
  CommandInvoke inv{std::move(name), std::move(payload),
                    [pending](CommandReply r) {
                      std::lock_guard lock(pending->mutex);
                      if (!pending->reply) pending->reply = std::move(r);
                      pending->ready.notify_all();
                    },
                    std::move(stream)};
  if (!invoke_handler(host, inv)) return CommandReply{CommandReply::Kind::Error, command_not_found_text(inv.name)};
  std::unique_lock lock(pending->mutex);
  // An asynchronous command (a text-cache scan) is told to stop by a
  // signal, and then answers soon.
  while (!pending->ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return pending->reply.has_value(); })) {
    stop_background_when_signalled();
  }
  return std::move(*pending->reply);  // a listing's reply can be megabytes
}

// Writes whole lines to the output, one writer at a time (events come from
// background threads while replies come from the main thread).
struct LineOut {
  std::FILE* out;
  std::mutex mutex;
  void line(const std::string& text) {
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
};

std::string error_line(std::string_view message) {
  json::Writer w(false);
  w.begin_object();
  w.key("error");
  w.string(message);
  w.end_object();
  return w.take();
}

std::string reply_line(const CommandReply& r) {
  switch (r.kind) {
    case CommandReply::Kind::Json: return "{\"ok\":" + r.body + "}";
    case CommandReply::Kind::Raw: {
      json::Writer w(false);
      w.begin_object();
      w.key("bytes");
      w.string(base64_encode(r.body));
      w.end_object();
      return w.take();
    }
    case CommandReply::Kind::Error: break;
  }
  return error_line(r.body);
}

constexpr auto kBackgroundWait = std::chrono::seconds(120);

// The line after "Command NAME not found" of a one-shot run.
constexpr const char* kSeeHelp = "velna-cli --help gives the usage, velna-cli --list the command names";

// Opens the project of --root, when one is given; false (its error on
// standard error) when it cannot be opened.
bool open_root(CommandHost& host, const std::string& root) {
  if (root.empty()) return true;
  CommandPayload p;
  p.value = json::Value{{"path", root}};
  const CommandReply r = invoke_and_wait(host, "set_root_path", std::move(p));
  if (r.kind != CommandReply::Kind::Error) return true;
  std::fprintf(stderr, "%s\n", r.body.c_str());
  return false;
}

}  // namespace

int run_once(const std::string& root, const std::string& name, const std::string& args_json) {
  // A mistyped name (or an option this program does not have) is answered
  // before anything is read or opened, with where to find the right one.
  if (!has_command(name)) {
    std::fprintf(stderr, "%s\n%s\n", command_not_found_text(name).c_str(), kSeeHelp);
    return 1;
  }
  watch_terminating_signals();
  auto state = new_app_state();
  AppHandle app{[](std::string_view, std::string_view) {}, resource_dir()};
  CommandHost host{*state, app};
  JoinBackgroundOnExit join_background;
  sweep_startup_stale_locks(*state);
  // One command: a walk of the whole project for stale temp files would
  // cost more than most commands and hold the exit up; so would reading the
  // stored link graph for a command that never looks at it.
  sweep_document_temps_at_open(false);
  state->graph_jobs->load_on_first_use = true;

  if (!open_root(host, root)) return 1;
  auto args = json::parse_value(args_json);
  if (!args) {
    std::fprintf(stderr, "invalid arguments: %s\n", args.error().c_str());
    return 1;
  }
  CommandPayload payload;
  payload.value = std::move(*args);
  // A long JSON reply may come piece by piece: each goes straight out.
  const CommandReply r = invoke_and_wait(host, name, std::move(payload), [](std::string_view piece) {
    return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
  });
  int status = 0;
  switch (r.kind) {
    case CommandReply::Kind::Json:
      std::fwrite(r.body.data(), 1, r.body.size(), stdout);
      std::fputc('\n', stdout);
      break;
    case CommandReply::Kind::Raw: std::fwrite(r.body.data(), 1, r.body.size(), stdout); break;
    case CommandReply::Kind::Error:
      std::fprintf(stderr, "%s\n", r.body.c_str());
      status = 1;
      break;
  }
  std::fflush(stdout);
  wait_for_background(kBackgroundWait);
  // The process ends here and its memory goes with it: once the background
  // work has stopped, nothing is left to do with the state, and freeing it
  // one record at a time (a large project's link graph) would only hold
  // the exit up.
  background().stop_and_join();
  left_at_exit = state.release();
  return exit_status(status);
}

int run_script(const std::string& root, std::FILE* in, std::FILE* out) {
  watch_terminating_signals();
  auto state = new_app_state();
  LineOut lines{out, {}};
  AppHandle app{[&lines](std::string_view event, std::string_view payload) {
                  std::string text = "{\"event\":";
                  json::append_escaped(text, event);
                  text += ",\"payload\":";
                  text += payload;
                  text += '}';
                  lines.line(text);
                },
                resource_dir()};
  CommandHost host{*state, app};
  JoinBackgroundOnExit join_background;
  sweep_startup_stale_locks(*state);
  if (!open_root(host, root)) return 1;

  // Every input line gets exactly one reply line, whatever bytes it holds:
  // the line is taken by its length, so a NUL inside it cannot cut it short
  // and join it to the next one.
  LineSource source(::fileno(in));
  while (auto text = source.next()) {
    std::string_view line(*text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto req = parse_request_line(line);
    if (!req) {
      lines.line(error_line(req.error()));
      continue;
    }
    lines.line(reply_line(invoke_and_wait(host, std::move(req->first), std::move(req->second))));
  }
  wait_for_background(kBackgroundWait);
  return exit_status(0);
}

}  // namespace velna::cli
