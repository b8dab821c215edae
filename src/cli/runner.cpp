#include "cli/runner.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "cli/request_line.hpp"
#include "shell/app_setup.hpp"
#include "platform/resources.hpp"
#include "commands/dispatcher.hpp"
#include "records/json/codec.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

namespace velna::cli {
namespace {

// The reply of one invoke, waited for on the calling thread.
struct PendingReply {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<CommandReply> reply;
};

CommandReply invoke_and_wait(CommandHost& host, std::string name, CommandPayload payload) {
  auto pending = std::make_shared<PendingReply>();
  CommandInvoke inv{std::move(name), std::move(payload), [pending](CommandReply r) {
                      std::lock_guard lock(pending->mutex);
                      if (!pending->reply) pending->reply = std::move(r);
                      pending->ready.notify_all();
                    }};
  if (!invoke_handler(host, inv)) return CommandReply{CommandReply::Kind::Error, command_not_found_text(inv.name)};
  std::unique_lock lock(pending->mutex);
  pending->ready.wait(lock, [&] { return pending->reply.has_value(); });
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
  auto state = new_app_state();
  AppHandle app{[](std::string_view, std::string_view) {}, resource_dir()};
  CommandHost host{*state, app};
  sweep_startup_stale_locks(*state);

  if (!open_root(host, root)) return 1;
  auto args = json::parse_value(args_json);
  if (!args) {
    std::fprintf(stderr, "invalid arguments: %s\n", args.error().c_str());
    return 1;
  }
  CommandPayload payload;
  payload.value = std::move(*args);
  const CommandReply r = invoke_and_wait(host, name, std::move(payload));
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
  background().wait_idle(kBackgroundWait);
  return status;
}

int run_script(const std::string& root, std::FILE* in, std::FILE* out) {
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
  sweep_startup_stale_locks(*state);
  if (!open_root(host, root)) return 1;

  // Every input line gets exactly one reply line, whatever bytes it holds:
  // the line is taken by its length, so a NUL inside it cannot cut it short
  // and join it to the next one.
  std::unique_ptr<char, void (*)(void*)> buffer(nullptr, &std::free);
  size_t capacity = 0;
  for (;;) {
    char* raw = buffer.release();
    const ssize_t read = ::getline(&raw, &capacity, in);
    buffer.reset(raw);
    if (read < 0) break;
    std::string_view line(raw, static_cast<size_t>(read));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto req = parse_request_line(line);
    if (!req) {
      lines.line(error_line(req.error()));
      continue;
    }
    lines.line(reply_line(invoke_and_wait(host, std::move(req->first), std::move(req->second))));
  }
  background().wait_idle(kBackgroundWait);
  return 0;
}

}  // namespace velna::cli
