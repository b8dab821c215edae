/*
 * Turns bytes in one of four encodings into UTF-8, putting U+FFFD where the input is malformed.
 * decode_with_bom_sniffing picks the decoder, letting a mark in the bytes override the caller's
 * choice. UTF-16 and windows-1252 are decoded here, UTF-8 by decode_utf8_lossy.
 */
#include "encoding/decoders.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "encoding/utf8.hpp"

namespace velna {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The windows-1252 index for the bytes 0x80 to 0x9F; every other byte is the
// code point of the same value.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

bool decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  out.reserve(out.size() + bytes.size());
  bool errors = false;
  // A lead waits here for the next unit, since only that unit tells whether the two form a pair.
  std::optional<char16_t> lead_surrogate;
  const size_t pairs = bytes.size() / 2;
  for (size_t k = 0; k < pairs; ++k) {
    const auto b0 = static_cast<unsigned char>(bytes[2 * k]);
    const auto b1 = static_cast<unsigned char>(bytes[2 * k + 1]);
    const char16_t unit = big_endian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    if (lead_surrogate) {
      const char16_t lead = *lead_surrogate;
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // An unpaired lead: one replacement, then this unit is read afresh.
      append_utf8(out, kReplacement);
      errors = true;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
      errors = true;
    } else {
      append_utf8(out, unit);
    }
  }
  // An odd trailing byte or a lead surrogate at the end gives one replacement.
  if (lead_surrogate || bytes.size() % 2 != 0) {
    // Both at once still count as one: big-endian D8 00 41 gives a single U+FFFD.
    append_utf8(out, kReplacement);
    errors = true;
  }
  return errors;
}

void decode_windows_1252(std::string_view bytes, std::string& out) {
  // An estimate, not a bound: byte 0x80 becomes U+20AC, three bytes in UTF-8, so the string may
  // still grow.
  out.reserve(out.size() + bytes.size() + bytes.size() / 2);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      append_utf8(out, b);
    }
  }
}

DecodedText decode_with_bom_sniffing(std::string_view bytes, TextEncoding encoding) {
  // substr stops at the end of the input, so bytes shorter than the mark compare unequal instead
  // of being read past.
  const auto starts_with = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    encoding = TextEncoding::Utf8;
  } else if (starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    encoding = TextEncoding::Utf16Be;
  } else if (starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    encoding = TextEncoding::Utf16Le;
  }
  DecodedText out;
  switch (encoding) {
    case TextEncoding::Utf8:
      out.had_errors = decode_utf8_lossy(bytes, out.text);
      break;
    case TextEncoding::Utf16Le:
      out.had_errors = decode_utf16(bytes, false, out.text);
      break;
    case TextEncoding::Utf16Be:
      out.had_errors = decode_utf16(bytes, true, out.text);
      break;
    case TextEncoding::Windows1252:
      decode_windows_1252(bytes, out.text);
      break;
  }
  return out;
}

}  // namespace velna
