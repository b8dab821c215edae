/*
 * Reads JSON text in one forward pass over a byte buffer, either into a value tree or just to
 * check and skip it. Containers are walked in steps: one method announces each element or key, and
 * a matching end method takes the closing bracket. Failures travel through return values, while
 * the message and position sit in shared state where the first error wins. An error may be stored
 * without a position, to be filled in later from the read offset.
 */
#include "records/json/text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "records/json/number_text.hpp"
#include "encoding/utf8.hpp"
#include "support/text.hpp"

namespace velna::json {
namespace {


bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::U64: return fmt::format("integer `{}`", n.u);
    case Number::I64: return fmt::format("integer `{}`", n.i);
    case Number::F64: return fmt::format("floating point `{}`", f64_text(n.f));
  }
  return {};
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Leaves the byte it returns unread. The cast to unsigned char keeps bytes from 0x80 up distinct
// from the -1 that means end of input.
int TextReader::peek_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// Lines count from 1, and the column is the number of bytes between the start of the line and
// index. Each call scans from the start of the text.
TextReader::Pos TextReader::position_of(size_t index) const {
  Pos p{1, 0};
  size_t line_start = 0;
  for (size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

// For a byte already consumed: the position is the read offset, so its column names the last byte
// taken.
void TextReader::error(std::string msg) {
  if (failed()) return;
  error_ = std::move(msg);
  error_pos_ = position_of(i_);
}

// For a byte that was only looked at: one is added so the column matches what error would give
// after consuming it. The cap keeps the position inside the text at end of input.
void TextReader::peek_error(std::string msg) {
  if (failed()) return;
  error_ = std::move(msg);
  error_pos_ = position_of(std::min(i_ + 1, s_.size()));
}

// Leaves the position empty, and message gives the bare text until fix_position fills it from the
// read offset.
void TextReader::custom(std::string msg) {
  if (failed()) return;
  error_ = std::move(msg);
}

// Does nothing once a position is set, so calls from outer levels during unwinding keep the
// innermost one.
void TextReader::fix_position() {
  if (failed() && !error_pos_) error_pos_ = position_of(i_);
}

std::string TextReader::message() const {
  if (!error_) return {};
  if (!error_pos_) return *error_;
  return fmt::format("{} at line {} column {}", *error_, error_pos_->line, error_pos_->column);
}

// The caller has already consumed the first letter, so null is checked here as ull. A wrong byte
// is consumed before the error is recorded, which puts the position on it.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next_char();
    if (c < 0) {
      error("EOF while parsing a value");
      return false;
    }
    if (c != static_cast<unsigned char>(expected)) {
      error("expected ident");
      return false;
    }
  }
  return true;
}

// Expects the opening quote to be consumed already and consumes the closing one. Plain runs are
// copied as whole segments with each escape decoded in between; on failure out may hold the part
// read so far.
bool TextReader::parse_string(std::string& out) {
  out.clear();
  size_t start = i_;
  while (true) {
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) {
      error("EOF while parsing a string");
      return false;
    }
    const std::string_view segment = s_.substr(start, i_ - start);
    const char c = s_[i_];
    if (c == '"' || c == '\\') {
      // Each segment is checked by itself. Quote and backslash are ASCII and do not occur inside a
      // multi-byte sequence, so a valid character is not cut in two here.
      if (!is_valid_utf8(segment)) {
        ++i_;
        error("invalid unicode code point");
        return false;
      }
      out.append(segment);
      ++i_;
      if (c == '"') return true;
      if (!parse_escape(out)) return false;
      start = i_;
    } else {
      ++i_;
      error("control character (\\u0000-\\u001F) found while parsing a string");
      return false;
    }
  }
}

bool TextReader::parse_escape(std::string& out) {
  const int c = next_char();
  switch (c) {
    case -1: error("EOF while parsing a string"); return false;
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': return parse_unicode_escape(out);
    default: error("invalid escape"); return false;
  }
}

bool TextReader::decode_hex(std::uint16_t& n) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    error("EOF while parsing a string");
    return false;
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_digit_value(s_[i_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) {
    error("invalid escape");
    return false;
  }
  n = static_cast<std::uint16_t>(v);
  return true;
}

bool TextReader::parse_unicode_escape(std::string& out) {
  std::uint16_t n;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) {
    error("lone leading surrogate in hex escape");
    return false;
  }
  if (n < 0xD800 || n > 0xDBFF) {
    append_utf8(out, n);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    const int c = peek_raw();
    if (c < 0) {
      error("EOF while parsing a string");
      return false;
    }
    ++i_;
    if (c != expected) {
      error("unexpected end of hex escape");
      return false;
    }
  }
  std::uint16_t n2;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    error("lone leading surrogate in hex escape");
    return false;
  }
  // Joins the surrogate pair, here in hex: D83D and DE00 leave 3D and 200, which combine to F600,
  // and adding 10000 gives 1F600.
  append_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool TextReader::parse_number(Number& out) {
  const size_t start = i_;
  bool positive = true;
  if (peek_raw() == '-') {
    positive = false;
    ++i_;
  }
  const int first = next_char();
  if (first < 0) {
    error("EOF while parsing a value");
    return false;
  }
  std::uint64_t sig = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must be the whole integer part, so 01 fails.
    if (is_digit(peek_raw())) {
      peek_error("invalid number");
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_raw())) {
      const std::uint64_t d = static_cast<std::uint64_t>(peek_raw() - '0');
      // Tests before multiplying, so sig cannot wrap. With sig at 1844674407370955161 a next digit
      // of 5 just fits in 64 bits, while 6 sets overflow; the remaining digits are then only
      // consumed.
      if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      ++i_;
    }
  } else {
    error("invalid number");
    return false;
  }
  // An integer too large for 64 bits is read again below as a double.
  bool is_float = overflow;
  if (peek_raw() == '.') {
    is_float = true;
    ++i_;
    if (!is_digit(peek_raw())) {
      if (peek_raw() < 0) {
        peek_error("EOF while parsing a value");
      } else {
        peek_error("invalid number");
      }
      return false;
    }
    while (is_digit(peek_raw())) ++i_;
  }
  if (peek_raw() == 'e' || peek_raw() == 'E') {
    is_float = true;
    ++i_;
    if (peek_raw() == '+' || peek_raw() == '-') ++i_;
    const int c = next_char();
    if (c < 0) {
      error("EOF while parsing a value");
      return false;
    }
    if (!is_digit(c)) {
      error("invalid number");
      return false;
    }
    while (is_digit(peek_raw())) ++i_;
  }
  if (!is_float) {
    if (positive) {
      out = Number{Number::U64, sig, 0, 0};
      return true;
    }
    // Negates in unsigned arithmetic, where wrapping is defined. 9223372036854775808 becomes the
    // smallest int64 and stays an integer; one more wraps to a positive number and falls back to a
    // double. -0 also takes that branch, which keeps its sign.
    const std::int64_t neg = static_cast<std::int64_t>(std::uint64_t{0} - sig);
    if (neg >= 0) {
      out = Number{Number::F64, 0, 0, -static_cast<double>(sig)};
    } else {
      out = Number{Number::I64, 0, neg, 0};
    }
    return true;
  }
  const std::string_view text = s_.substr(start, i_ - start);
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; a value too small for a double reads as zero.
    const size_t e = text.find_first_of("eE");
    long exp = e == std::string_view::npos ? 0 : std::strtol(std::string(text.substr(e + 1)).c_str(), nullptr, 10);
    // strtol saturates a huge exponent; bounded here so the sum below cannot
    // overflow (which read 1e99999999999999999999 as zero).
    exp = std::clamp(exp, -(1L << 40), 1L << 40);
    const std::string_view mant = text.substr(0, e);
    const size_t dot = mant.find('.');
    const size_t int_digits = (dot == std::string_view::npos ? mant.size() : dot) - (positive ? 0 : 1);
    bool leading_zero_int = mant.substr(positive ? 0 : 1, 1) == "0";
    if (!leading_zero_int && exp + static_cast<long>(int_digits) > 0) {
      error("number out of range");
      return false;
    }
    v = positive ? 0.0 : -0.0;
  }
  out = Number{Number::F64, 0, 0, v};
  return true;
}

// Always returns false. Scalars are parsed in full, so malformed text yields its own syntax error
// instead of a type mismatch, and the read offset ends after the value. A sequence or map is left
// unread at its bracket.
bool TextReader::invalid_type(std::string_view expecting) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!parse_string(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n)) return false;
        found = describe_number(n);
        break;
      }
      if (c < 0) {
        peek_error("EOF while parsing a value");
      } else {
        peek_error("expected value");
      }
      return false;
  }
  custom(fmt::format("invalid type: {}, expected {}", found, expecting));
  return false;
}

// Each success needs a matching leave. Counting down before the test means that a starting value
// of n admits n - 1 open levels.
bool TextReader::enter() {
  if (--remaining_depth_ == 0) {
    peek_error("recursion limit exceeded");
    return false;
  }
  return true;
}

// Returns 1 when an element follows, 0 at the closing bracket, which is left for end_seq, and -1
// after an error. The caller starts with first set to true; it is cleared here, and from then on a
// comma is required before each element.
int TextReader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      peek_error("expected `,` or `]`");
      return -1;
    }
  } else {
    peek_error("EOF while parsing a list");
    return -1;
  }
  first = false;
  if (c == ']') {
    peek_error("trailing comma");
    return -1;
  }
  if (c < 0) {
    peek_error("EOF while parsing a value");
    return -1;
  }
  return 1;
}

// ok tells whether the elements were read without error. A closing bracket is consumed either way,
// but a false ok stays false and records no new error.
bool TextReader::end_seq(bool ok) {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return ok;
  }
  if (!ok) return false;
  if (c == ',') {
    eat();
    if (peek_ws() == ']') {
      peek_error("trailing comma");
    } else {
      peek_error("trailing characters");
    }
  } else if (c >= 0) {
    peek_error("trailing characters");
  } else {
    peek_error("EOF while parsing a list");
  }
  return false;
}

// Follows the same protocol as next_element, but also consumes the key string; the colon is left
// for object_colon.
int TextReader::next_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      peek_error("expected `,` or `}`");
      return -1;
    }
  } else {
    peek_error("EOF while parsing an object");
    return -1;
  }
  first = false;
  if (c == '"') {
    eat();
    if (!parse_string(key)) return -1;
    return 1;
  }
  if (c == '}') {
    peek_error("trailing comma");
  } else if (c >= 0) {
    peek_error("key must be a string");
  } else {
    peek_error("EOF while parsing a value");
  }
  return -1;
}

bool TextReader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c >= 0) {
    peek_error("expected `:`");
  } else {
    peek_error("EOF while parsing an object");
  }
  return false;
}

bool TextReader::end_map(bool ok) {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return ok;
  }
  if (!ok) return false;
  if (c == ',') {
    peek_error("trailing comma");
  } else if (c >= 0) {
    peek_error("trailing characters");
  } else {
    peek_error("EOF while parsing an object");
  }
  return false;
}

bool TextReader::end() {
  if (peek_ws() >= 0) {
    peek_error("trailing characters");
    return false;
  }
  return true;
}

// A null out checks and consumes the value without storing it, with the same errors. Nested
// containers recurse, so the limit in enter also bounds the stack depth.
bool TextReader::parse_any(Value* out) {
  const int c = peek_ws();
  bool ok = true;
  switch (c) {
    case -1: peek_error("EOF while parsing a value"); return false;
    case 'n':
      eat();
      ok = parse_ident("ull");
      if (ok && out) *out = nullptr;
      break;
    case 't':
      eat();
      ok = parse_ident("rue");
      if (ok && out) *out = true;
      break;
    case 'f':
      eat();
      ok = parse_ident("alse");
      if (ok && out) *out = false;
      break;
    case '"': {
      eat();
      std::string s;
      ok = parse_string(s);
      if (ok && out) *out = std::move(s);
      break;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      if (out) *out = Value::array();
      bool first = true;
      int st;
      while ((st = next_element(first)) == 1) {
        Value item;
        if (!parse_any(out ? &item : nullptr)) {
          ok = false;
          break;
        }
        if (out) out->push_back(std::move(item));
      }
      if (st < 0) ok = false;
      // Depth is given back on failure as well, so each successful enter is matched.
      leave();
      ok = end_seq(ok);
      break;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (out) *out = Value::object();
      bool first = true;
      int st;
      std::string key;
      while ((st = next_key(first, key)) == 1) {
        Value item;
        if (!object_colon() || !parse_any(out ? &item : nullptr)) {
          ok = false;
          break;
        }
        // Assigns by key, so a repeated key keeps its last value.
        if (out) (*out)[key] = std::move(item);
      }
      if (st < 0) ok = false;
      leave();
      ok = end_map(ok);
      break;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        ok = parse_number(n);
        if (ok && out) {
          switch (n.kind) {
            case Number::U64: *out = n.u; break;
            case Number::I64: *out = n.i; break;
            case Number::F64: *out = n.f; break;
          }
        }
        break;
      }
      peek_error("expected value");
      return false;
  }
  if (!ok) fix_position();
  return ok;
}

}  // namespace velna::json
