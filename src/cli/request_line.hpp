#pragma once
// One request line of `velna-cli --script`: {"command": NAME, "args": VALUE}
// or {"command": NAME, "bytes": BASE64}, read into a command name and payload.
#include <string>
#include <string_view>
#include <utility>

#include "commands/dispatcher.hpp"
#include "support/result.hpp"

namespace velna::cli {

// The name and payload, or an error text beginning with "invalid request: ".
// Any bytes are accepted as input (a NUL or invalid UTF-8 gives an error).
Result<std::pair<std::string, CommandPayload>> parse_request_line(std::string_view line);

}  // namespace velna::cli
