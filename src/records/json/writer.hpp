#pragma once
// JSON text in the two layouts of the system: compact (replies, event
// payloads) and pretty with a two-space indent (stored files).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/datetime.hpp"

namespace velna::json {

void append_escaped(std::string& out, std::string_view s);  // with the quotes

class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) { out_.reserve(128); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view s);
  void datetime(const DateTime& t);

  // Room for a text of about n bytes, so a large record grows its buffer once.
  void reserve(size_t n) { out_.reserve(n); }
  std::string take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  struct Level {
    bool array;
    bool empty;
  };
  void before_value();
  void newline_indent(size_t depth);

  bool pretty_;
  bool after_key_ = false;
  std::string out_;
  std::vector<Level> stack_;
};

}  // namespace velna::json
