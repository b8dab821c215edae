#pragma once
// The text of floating-point numbers in stored files and replies: the shortest
// digits that read back as the same value, plain notation in a middle range,
// ".0" on whole values, scientific notation with a signed exponent elsewhere.
#include <string>

namespace velna::json {

void append_f64(std::string& out, double v);  // writes null when not finite
void append_f32(std::string& out, float v);
std::string f64_text(double v);

}  // namespace velna::json
