// Reading one request line of the script mode into a command and its payload.
#include "cli/request_line.hpp"

#include "records/json/value_reader.hpp"
#include "support/base64.hpp"

namespace velna::cli {

// The checks run from the outside in, and the first failure decides the error text: JSON syntax,
// object, command, then payload. Whether the command exists is not asked here.
Result<std::pair<std::string, CommandPayload>> parse_request_line(std::string_view line) {
  auto v = json::parse_value(line);
  if (!v) return fail("invalid request: " + v.error());
  if (!v->is_object()) return fail("invalid request: expected a JSON object");
  const auto cmd = v->find("command");
  if (cmd == v->end() || !cmd->is_string()) return fail("invalid request: \"command\" must be a string");
  CommandPayload payload;
  const auto bytes = v->find("bytes");
  const auto args = v->find("args");
  // When both keys are present, "bytes" wins and "args" is ignored.
  if (bytes != v->end()) {
    if (!bytes->is_string()) return fail("invalid request: \"bytes\" must be a base64 string");
    auto decoded = base64_decode(bytes->get<std::string>());
    if (!decoded) return fail("invalid request: \"bytes\" is not valid base64");
    payload.raw = true;
    payload.bytes = std::move(*decoded);
  } else if (args != v->end()) {
    // The value is passed on as it stands, so an explicit null stays null; only a missing key
    // gives the empty object below.
    payload.value = *args;
  } else {
    payload.value = json::Value::object();
  }
  return std::make_pair(cmd->get<std::string>(), std::move(payload));
}

}  // namespace velna::cli
