#include "encoding/utf8.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELNA_UTF8_AVX2 1
// The vector functions are all internal: no caller depends on how they pass
// vectors.
#pragma GCC diagnostic ignored "-Wpsabi"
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

// The yes-or-no UTF-8 check of a whole text, 32 bytes at a time where the
// processor has AVX2: every block is checked for the byte pairs that cannot
// occur (a lead without its continuation bytes, a continuation without a
// lead, overlong forms, surrogates, values above U+10FFFF) with three table
// lookups, and for three- and four-byte forms cut short. The rules are those
// of find_utf8_error, which remains the one that says where a text goes wrong.
namespace {

#ifdef VELNA_UTF8_AVX2

// What a pair of bytes (the first, the one after it) may be wrong by; a pair
// is wrong when all three lookups share a bit.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead, then no continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // a continuation, then another (checked apart)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define VELNA_TARGET __attribute__((target("avx2")))

VELNA_TARGET inline __m256i table16(std::uint8_t t0, std::uint8_t t1, std::uint8_t t2, std::uint8_t t3,
                                    std::uint8_t t4, std::uint8_t t5, std::uint8_t t6, std::uint8_t t7,
                                    std::uint8_t t8, std::uint8_t t9, std::uint8_t t10, std::uint8_t t11,
                                    std::uint8_t t12, std::uint8_t t13, std::uint8_t t14, std::uint8_t t15) {
  const auto c = [](std::uint8_t v) { return static_cast<char>(v); };
  return _mm256_setr_epi8(c(t0), c(t1), c(t2), c(t3), c(t4), c(t5), c(t6), c(t7), c(t8), c(t9), c(t10), c(t11),
                          c(t12), c(t13), c(t14), c(t15), c(t0), c(t1), c(t2), c(t3), c(t4), c(t5), c(t6), c(t7),
                          c(t8), c(t9), c(t10), c(t11), c(t12), c(t13), c(t14), c(t15));
}

VELNA_TARGET inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The block shifted by `n` bytes, the last bytes of the previous block first.
template <int n>
VELNA_TARGET inline __m256i previous(__m256i block, __m256i prior) {
  return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(prior, block, 0x21), 16 - n);
}

// Every member starts as zeros (set by the caller: no constructor can be
// compiled for AVX2 alone).
struct Checker {
  __m256i error;
  __m256i prior;
  __m256i prior_incomplete;

  VELNA_TARGET void check(__m256i block) {
    if (_mm256_movemask_epi8(block) == 0) {
      // All ASCII: only a sequence cut short by it can be wrong.
      error = _mm256_or_si256(error, prior_incomplete);
      prior = block;
      prior_incomplete = _mm256_setzero_si256();
      return;
    }
    const __m256i prev1 = previous<1>(block, prior);
    const __m256i byte1_high = _mm256_shuffle_epi8(
        table16(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts, kTwoConts,
                kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
        high_nibbles(prev1));
    constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
    const __m256i byte1_low = _mm256_shuffle_epi8(
        table16(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry, kCarry | kTooLarge,
                kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge),
        _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
    constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
    const __m256i byte2_high = _mm256_shuffle_epi8(
        table16(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge,
                kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort,
                kTooShort),
        high_nibbles(block));
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte1_high, byte1_low), byte2_high);
    // Two continuations in a row are right only as the third or fourth byte
    // of a sequence whose lead is two or three bytes back.
    const __m256i third = _mm256_subs_epu8(previous<2>(block, prior), _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(previous<3>(block, prior), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_be_continuation =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must_be_continuation, special));
    // A lead in the last three bytes that needs more than the block holds.
    const __m256i limits = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    prior_incomplete = _mm256_subs_epu8(block, limits);
    prior = block;
  }
};

VELNA_TARGET bool valid_utf8_avx2(std::string_view s) {
  Checker checker;
  checker.error = checker.prior = checker.prior_incomplete = _mm256_setzero_si256();
  const char* data = s.data();
  size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    checker.check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i)));
  }
  // The rest, followed by zeros: a sequence cut short by the end of the text
  // is then cut short by a zero.
  alignas(32) char tail[32] = {};
  std::memcpy(tail, data + i, s.size() - i);
  checker.check(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  checker.check(_mm256_setzero_si256());
  return _mm256_testz_si256(checker.error, checker.error) != 0;
}

#undef VELNA_TARGET

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
#ifdef VELNA_UTF8_AVX2
  // Short texts (names, lines) are quicker to check one byte at a time.
  if (bytes.size() >= 64 && has_avx2()) return valid_utf8_avx2(bytes);
#endif
  return !find_utf8_error(bytes).has_value();
}

}  // namespace velna
