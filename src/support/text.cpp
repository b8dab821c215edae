/*
 * Counts bytes in bulk and trims Unicode white space from UTF-8 text. Trimming decodes one
 * sequence at a time from each end and stops at the first that is invalid or not white space, so
 * malformed bytes are kept. The result is a view into the input, which one variant copies into a
 * string.
 */
#include "support/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velna {

// Each byte lane counts up to 255 blocks before the lanes are added up.
size_t count_byte(std::string_view text, char byte) {
  size_t count = 0, i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(byte);
  while (i + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    // A 256th match in the same lane would wrap its count to 0.
    const size_t blocks = std::min<size_t>((text.size() - i) / 16, 255);
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, wanted));  // a match is -1
    }
    // This adds the lanes in two groups of eight, leaving one sum in each 64-bit half. A sum is at
    // most 8 * 255 = 2040, so 16-bit word 4 holds the whole upper one.
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  // Counts the tail of fewer than 16 bytes, or the whole text when SSE2 is not available.
  return count + static_cast<size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), byte));
}

size_t decode_utf8_at(std::string_view s, size_t i, std::uint32_t& cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. The bytes C0 80, for
  // example, decode to 0 with n == 2 and fail the first test.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}


std::string trim_unicode_whitespace(std::string_view s) { return std::string(trimmed_unicode_whitespace(s)); }

std::string_view trimmed_unicode_whitespace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    std::uint32_t cp;
    const size_t n = decode_utf8_at(s, begin, cp);
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::uint32_t cp;
    const size_t n = decode_utf8_at(s, start, cp);
    // The sequence must end exactly at `end`. For a space followed by a stray 0x80, the step back
    // lands on the space, which decodes to length 1 and leaves the stray byte uncovered, so
    // trimming stops.
    if (n == 0 || start + n != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velna
