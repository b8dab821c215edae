/*
 * Reads the scalar members of records and writes whole Value trees. Text reads follow one pattern:
 * peek at the first character, parse if it can start the wanted kind, let a visitor accept the
 * result or return a message, then pass a failure through fix_position. Reads of parsed values
 * take similar steps on a Value but carry no position. Both routes bring a number into the same
 * Number form and share unsigned_from, signed_from and as_double, so a limit or message changed
 * there changes for both.
 */
#include "records/json/codec.hpp"

namespace velna::json {

// A repeated key is overwritten where it first stood, so the order follows first appearance: a=1,
// b=2, a=3 leaves a=3, b=2. The search is linear in the members kept so far.
void keep_unknown_member(UnknownMembers& members, const std::string& key, Value value) {
  for (auto& [k, v] : members) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  members.emplace_back(key, std::move(value));
}

std::string unknown_variant_message(std::string_view name, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

void write_json(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: w.null(); break;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
    // Unsigned and signed integers go out by separate calls, because 18446744073709551615 has no
    // signed 64-bit form and -1 has no unsigned one.
    case Value::value_t::number_unsigned: w.u64(v.get<std::uint64_t>()); break;
    case Value::value_t::number_integer: w.i64(v.get<std::int64_t>()); break;
    case Value::value_t::number_float: w.f64(v.get<double>()); break;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& item : v) write_json(w, item);
      w.end_array();
      break;
    case Value::value_t::object:
      w.begin_object();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        write_json(w, item);
      }
      w.end_object();
      break;
    // Kinds with no JSON form of their own, such as binary data, become null so that the
    // surrounding text stays well formed.
    default: w.null(); break;
  }
}

// ---------------------------------------------------------------- text

namespace {

// Reads a number the way every numeric member does, then lets `visit` decide.
template <class Visit>
bool read_number(TextReader& r, std::string_view expecting, Visit&& visit) {
  // A negative result means the end of the input, which is why it is kept as an int and tested
  // apart from the character cases.
  const int c = r.peek_ws();
  bool ok;
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    ok = r.parse_number(n);
    if (ok) {
      // An empty string from the visitor means accepted; anything else becomes the error message.
      std::string err = visit(n);
      if (!err.empty()) {
        r.custom(std::move(err));
        ok = false;
      }
    }
  } else if (c < 0) {
    // End of input returns at once and so skips fix_position, unlike the failures that reach the
    // end of the function.
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type(expecting);
  }
  if (!ok) r.fix_position();
  return ok;
}

// Sets out only when the number fits. A max of 255 with the name u8 turns 300 into "invalid value:
// integer `300`, expected u8". Numbers of the signed kind are refused whatever their value, and
// floating ones even when they are whole.
std::string unsigned_from(const Number& n, std::uint64_t max, std::string_view type_name,
                          std::uint64_t& out) {
  switch (n.kind) {
    case Number::U64:
      if (n.u > max) return fmt::format("invalid value: integer `{}`, expected {}", n.u, type_name);
      out = n.u;
      return {};
    case Number::I64:
      return fmt::format("invalid value: integer `{}`, expected {}", n.i, type_name);
    case Number::F64:
      return fmt::format("invalid type: {}, expected {}", describe_number(n), type_name);
  }
  return {};
}

std::string signed_from(const Number& n, std::int64_t& out) {
  switch (n.kind) {
    case Number::U64:
      // Compared while still unsigned: 9223372036854775808 is one past INT64_MAX and would turn
      // negative in the cast below.
      if (n.u > static_cast<std::uint64_t>(INT64_MAX)) {
        return fmt::format("invalid value: integer `{}`, expected i64", n.u);
      }
      out = static_cast<std::int64_t>(n.u);
      return {};
    case Number::I64: out = n.i; return {};
    case Number::F64: return fmt::format("invalid type: {}, expected i64", describe_number(n));
  }
  return {};
}

// Integers beyond 2 to the power 53 may round to a nearby double: 9007199254740993 becomes
// 9007199254740992.
double as_double(const Number& n) {
  switch (n.kind) {
    case Number::U64: return static_cast<double>(n.u);
    case Number::I64: return static_cast<double>(n.i);
    case Number::F64: return n.f;
  }
  return 0;
}

// Reads a string and hands it to `visit`, which may refuse it with a message.
template <class Visit>
bool read_string_then(TextReader& r, std::string_view expecting, Visit&& visit) {
  const int c = r.peek_ws();
  bool ok;
  if (c == '"') {
    r.eat();
    std::string s;
    ok = r.parse_string(s);
    if (ok) {
      std::string err = visit(std::move(s));
      if (!err.empty()) {
        r.custom(std::move(err));
        ok = false;
      }
    }
  } else if (c < 0) {
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type(expecting);
  }
  if (!ok) r.fix_position();
  return ok;
}

constexpr std::string_view kDateTimeExpecting = "an RFC 3339 formatted date and time string";

}  // namespace

// The target is assigned only inside the visitor, so a failed read leaves it as it was.
bool read_json(TextReader& r, std::string& out) {
  return read_string_then(r, "a string", [&](std::string s) {
    out = std::move(s);
    return std::string();
  });
}

bool read_json(TextReader& r, DateTime& out) {
  return read_string_then(r, kDateTimeExpecting, [&](std::string s) {
    auto t = parse_rfc3339(s);
    if (!t) return t.error();
    out = *t;
    return std::string();
  });
}

bool read_json(TextReader& r, bool& out) {
  const int c = r.peek_ws();
  bool ok;
  if (c == 't' || c == 'f') {
    // The first letter has already told which word to expect, so only the rest of it is matched.
    r.eat();
    ok = r.parse_ident(c == 't' ? "rue" : "alse");
    // Set even when the rest of the word did not match, so a caller must go by the return value.
    out = c == 't';
  } else if (c < 0) {
    r.peek_error("EOF while parsing a value");
    return false;
  } else {
    ok = r.invalid_type("a boolean");
  }
  if (!ok) r.fix_position();
  return ok;
}

// type_name serves twice: as the expected kind when the value is no number, and in the range
// message when it is too large.
bool read_unsigned(TextReader& r, std::uint64_t max, std::string_view type_name, std::uint64_t& out) {
  return read_number(r, type_name, [&](const Number& n) { return unsigned_from(n, max, type_name, out); });
}

bool read_json(TextReader& r, std::uint32_t& out) {
  std::uint64_t v = 0;
  // Read at 64 bits with the smaller limit, which makes the narrowing below lossless.
  if (!read_unsigned(r, UINT32_MAX, "u32", v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool read_json(TextReader& r, std::uint64_t& out) { return read_unsigned(r, UINT64_MAX, "u64", out); }

bool read_json(TextReader& r, std::int64_t& out) {
  return read_number(r, "i64", [&](const Number& n) { return signed_from(n, out); });
}

bool read_json(TextReader& r, double& out) {
  return read_number(r, "f64", [&](const Number& n) {
    out = as_double(n);
    return std::string();
  });
}

bool read_json(TextReader& r, float& out) {
  return read_number(r, "f32", [&](const Number& n) {
    out = static_cast<float>(as_double(n));
    return std::string();
  });
}

bool read_json(TextReader& r, Value& out) { return r.parse_any(&out); }

// ---------------------------------------------------------------- parsed values

namespace {

bool number_of(const Value& v, Number& n) {
  // is_number_integer is true for unsigned values as well, so this test must come first; otherwise
  // 18446744073709551615 would be fetched as the signed -1.
  if (v.is_number_unsigned()) {
    n = Number{Number::U64, v.get<std::uint64_t>(), 0, 0};
  } else if (v.is_number_integer()) {
    // A value built in code holds 5 as a signed integer, where parsed text
    // holds it unsigned; both are the same JSON number.
    const std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) {
      n = Number{Number::U64, static_cast<std::uint64_t>(i), 0, 0};
    } else {
      n = Number{Number::I64, 0, i, 0};
    }
  } else if (v.is_number_float()) {
    n = Number{Number::F64, 0, 0, v.get<double>()};
  } else {
    return false;
  }
  return true;
}

template <class Visit>
bool read_value_number(ValueReader& c, const Value& v, std::string_view expecting, Visit&& visit) {
  Number n;
  if (!number_of(v, n)) return invalid_type(c, v, expecting);
  std::string err = visit(n);
  if (!err.empty()) return c.fail(std::move(err));
  return true;
}

}  // namespace

bool read_json(ValueReader& c, const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(c, v, "a string");
  out = v.get<std::string>();
  return true;
}

bool read_json(ValueReader& c, const Value& v, DateTime& out) {
  if (!v.is_string()) return invalid_type(c, v, kDateTimeExpecting);
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return c.fail(t.error());
  out = *t;
  return true;
}

bool read_json(ValueReader& c, const Value& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(c, v, "a boolean");
  out = v.get<bool>();
  return true;
}

bool read_unsigned(ValueReader& c, const Value& v, std::uint64_t max, std::string_view type_name,
                   std::uint64_t& out) {
  return read_value_number(c, v, type_name,
                           [&](const Number& n) { return unsigned_from(n, max, type_name, out); });
}

bool read_json(ValueReader& c, const Value& v, std::uint32_t& out) {
  std::uint64_t u = 0;
  if (!read_unsigned(c, v, UINT32_MAX, "u32", u)) return false;
  out = static_cast<std::uint32_t>(u);
  return true;
}

bool read_json(ValueReader& c, const Value& v, std::uint64_t& out) {
  return read_unsigned(c, v, UINT64_MAX, "u64", out);
}

bool read_json(ValueReader& c, const Value& v, std::int64_t& out) {
  return read_value_number(c, v, "i64", [&](const Number& n) { return signed_from(n, out); });
}

bool read_json(ValueReader& c, const Value& v, double& out) {
  return read_value_number(c, v, "f64", [&](const Number& n) {
    out = as_double(n);
    return std::string();
  });
}

bool read_json(ValueReader& c, const Value& v, float& out) {
  return read_value_number(c, v, "f32", [&](const Number& n) {
    out = static_cast<float>(as_double(n));
    return std::string();
  });
}

// Takes a value of any kind as it is, null included, and so has no failure to report.
bool read_json(ValueReader&, const Value& v, Value& out) {
  out = v;
  return true;
}

}  // namespace velna::json
