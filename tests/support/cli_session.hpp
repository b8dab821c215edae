#pragma once
// Drives `velna-cli --script` in a child process: one request line in, one
// reply line out, with the events printed meanwhile kept aside. HOME points
// at a folder of the test's choice so the per-user files stay in it.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/json/value_reader.hpp"

namespace velna::testing {

// A text as a JSON string, and the arguments {"path": text}, for requests.
std::string json_string(std::string_view text);
std::string path_arg(std::string_view path);
// A request's arguments written from a JSON value.
std::string args(const nlohmann::json& value);
// One member of a reply object: a string's text, any other value's JSON
// text; empty when the reply is no object or lacks it.
std::string reply_member(const std::string& reply, const std::string& key);

class CliSession {
 public:
  // `options` go before --script (--root DIR, for example). With a
  // `wrapper` (a program and its arguments, such as strace with its
  // options), that program is started and given velna-cli's path and
  // arguments.
  explicit CliSession(const std::string& home, const std::vector<std::string>& options = {},
                      const std::vector<std::string>& wrapper = {});
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  // Sends one raw request line and returns the reply line.
  std::string send_line(std::string_view line);
  // Sends {"command": name, "args": args_json} and returns the reply line.
  std::string call(std::string_view command, std::string_view args_json = "{}");
  // The reply's "ok" value (as compact JSON text), or "" when it is an error.
  std::string ok(std::string_view command, std::string_view args_json = "{}");
  // The reply's "error" text, or "" when it succeeded.
  std::string error(std::string_view command, std::string_view args_json = "{}");

  // Event lines received so far ({"event":..,"payload":..}).
  const std::vector<std::string>& events() const { return events_; }
  // Closes the input and waits for the process; its exit status.
  int finish();
  // Sends a signal to the process (the wrapper's, when there is one).
  void signal(int sig);
  // Everything the process wrote to standard error (complete after finish()).
  std::string stderr_text();

 private:
  std::string read_reply_line();
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string stderr_path_;
  std::string buffer_;
  std::vector<std::string> events_;
  int status_ = -1;
};

// Runs `velna-cli` once with the given arguments; returns exit status and output.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};
CliRun run_cli(const std::string& home, const std::vector<std::string>& args);

}  // namespace velna::testing
