/*
 * Appends floating-point numbers as text, taking the shortest digits from the standard library and
 * choosing the layout itself. A finite nonzero value is split into a digit string and a decimal
 * exponent, and the exponent decides between plain and scientific notation. Values that are not
 * finite become null.
 */
#include "records/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velna::json {
namespace {

// Splits the shortest scientific text ("d.ddde+XX") into digits and exponent.
template <class F>
void shortest_digits(F v, std::string& digits, int& exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // For 1500.0 the text is 1.5e+03, which leaves digits 15 and exponent 3.
  exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
}

template <class F>
void append_float(std::string& out, F v, int min_plain, int max_plain) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Tested by sign bit, as a comparison with zero would lose the sign of -0.0.
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int exp;
  shortest_digits(v, digits, exp);
  if (exp >= min_plain && exp <= max_plain) {
    if (exp >= 0) {
      const size_t int_len = static_cast<size_t>(exp) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        // Pads up to the decimal point: digits 15 with exponent 3 need two zeros, giving 1500.0.
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(std::abs(exp));
}

}  // namespace

// 1e15 is still written in plain form, while 1e16 becomes 1e+16.
void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }
void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }

std::string f64_text(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

}  // namespace velna::json
