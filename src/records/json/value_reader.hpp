#pragma once
// Reading typed values from an already parsed JSON value (command arguments).
// Messages carry no position; objects are seen in ascending key order.
#include <string>
#include <string_view>

#include "records/json/text_reader.hpp"
#include "support/result.hpp"

namespace velna::json {

struct ValueReader {
  std::string error;
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_value(const Value& v);
bool invalid_type(ValueReader& c, const Value& v, std::string_view expecting);

// Reads JSON text into a value with the text reader's rules and messages.
Result<Value> parse_value(std::string_view text);

}  // namespace velna::json
