#include "encoding/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

namespace velna {
namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Sixteen or eight bytes at a time where it can; the first byte that is not
// ASCII is found within the block without going back byte by byte, since
// text in most languages has one every few words.
size_t skip_ascii(std::string_view s, size_t i) {
  const size_t n = s.size();
#if defined(__SSE2__)
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(block));
    if (high != 0) return i + static_cast<size_t>(std::countr_zero(high));
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if (high != 0) return i + static_cast<size_t>(std::countr_zero(high)) / 8;
      i += 8;
    }
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

std::optional<Utf8Error> find_utf8_error(std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  for (;;) {
    i = skip_ascii(s, i);
    if (i >= n) return std::nullopt;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    size_t width;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char b = byte(i + k);
      const bool ok = k == 1 ? (b >= low && b <= high) : is_continuation(b);
      if (!ok) return Utf8Error{i, k};
    }
    i += width;
  }
}

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool decode_utf8_lossy(std::string_view bytes, std::string& out) {
  bool replaced = false;
  while (!bytes.empty()) {
    const auto error = find_utf8_error(bytes);
    if (!error) {
      out.append(bytes);
      break;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    append_utf8(out, 0xFFFD);
    replaced = true;
    if (!error->error_len) break;  // the input ended inside a sequence
    bytes.remove_prefix(error->valid_up_to + *error->error_len);
  }
  return replaced;
}

}  // namespace velna
