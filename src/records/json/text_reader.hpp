#pragma once
// A reader of JSON text that stops at the first problem and reports it with
// the wording and the position (line, byte column) that stored files and the
// assistant's connector have always seen. The typed readers in codec.hpp drive
// it one value at a time, so an error is found exactly where reading stopped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velna::json {

using Value = nlohmann::json;

// A number as the reader found it.
struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.0`": how a found number is described.
std::string describe_number(const Number& n);
// "string \"a\\nb\"": how a found string is described.
std::string describe_string(std::string_view s);

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // --- cursor ---
  int peek_ws();  // skips white space; the next byte or -1 at the end
  void eat() { ++i_; }
  size_t index() const { return i_; }

  // --- errors: the first one sticks ---
  bool failed() const { return error_.has_value(); }
  void error(std::string msg);       // at the current index
  void peek_error(std::string msg);  // one byte further, as a peek reports
  void custom(std::string msg);      // no position yet; fix_position adds it
  void fix_position();
  // The finished message, with " at line {} column {}" when it has a position.
  std::string message() const;

  // --- values ---
  bool parse_ident(std::string_view rest);  // after the first letter was eaten
  bool parse_string(std::string& out);      // after the opening quote was eaten
  bool parse_number(Number& out);           // at '-' or a digit
  // Reads past the value at the cursor and fails with "invalid type: X, expected E".
  bool invalid_type(std::string_view expecting);
  // Reads any value; into `out` when given, else only checks it.
  bool parse_any(Value* out);

  // --- containers ---
  bool enter();  // one level deeper; fails past the nesting limit
  void leave() { ++remaining_depth_; }
  // 1: an element follows, 0: the list ended, -1: error.
  int next_element(bool& first);
  bool end_seq(bool ok);
  // 1: a key follows (reads it into key), 0: the object ended, -1: error.
  int next_key(bool& first, std::string& key);
  bool object_colon();
  bool end_map(bool ok);
  // After the whole value: only white space may follow.
  bool end();

 private:
  struct Pos {
    size_t line, column;
  };
  Pos position_of(size_t index) const;
  int next_char() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int peek_raw() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool parse_escape(std::string& out);
  bool parse_unicode_escape(std::string& out);
  bool decode_hex(std::uint16_t& n);

  std::string_view s_;
  size_t i_ = 0;
  int remaining_depth_ = 128;
  std::optional<std::string> error_;
  std::optional<Pos> error_pos_;
};

}  // namespace velna::json
