/*
 * Words type mismatches for readers of parsed JSON values, and turns JSON text into such a value
 * through TextReader, whose message becomes the failure.
 */
#include "records/json/value_reader.hpp"

#include <fmt/format.h>

#include "records/json/number_text.hpp"

namespace velna::json {

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", f64_text(v.get<double>()));
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

bool invalid_type(ValueReader& c, const Value& v, std::string_view expecting) {
  // Returns false, as fail does, so a caller can return this call directly; a message already in
  // c.error is replaced.
  return c.fail(fmt::format("invalid type: {}, expected {}", describe_value(v), expecting));
}

Result<Value> parse_value(std::string_view text) {
  TextReader r(text);
  Value v;
  // end runs only after a complete value: for `1 2`, parse_any accepts the 1 and end then rejects
  // the 2.
  if (r.parse_any(&v) && r.end()) return v;
  return fail(r.message());
}

}  // namespace velna::json
