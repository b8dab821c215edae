#include "encoding/case_map.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace velna {
namespace {

bool is_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

// One case map per thread: ICU's case map objects are not shared safely.
UCaseMap* case_map() {
  struct Closer {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
  };
  thread_local std::unique_ptr<UCaseMap, Closer> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific rules (Turkish dotless i etc.).
    UCaseMap* m = ucasemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, Closer>(U_SUCCESS(status) ? m : nullptr);
  }();
  return map.get();
}

void append_ascii_lower(std::string_view text, std::string& out) {
  const size_t start = out.size();
  out.append(text);
  for (size_t i = start; i < out.size(); ++i) {
    const char c = out[i];
    if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + ('a' - 'A'));
  }
}

}  // namespace

void append_lowercase_full(std::string_view text, std::string& out) {
  if (is_ascii(text)) return append_ascii_lower(text, out);
  UCaseMap* map = case_map();
  if (!map || text.size() > INT32_MAX / 4) return append_ascii_lower(text, out);
  const size_t start = out.size();
  // Lower-casing grows UTF-8 text by at most half again (U+0130 → "i̇").
  size_t capacity = text.size() + text.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data() + start, static_cast<int32_t>(capacity), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<size_t>(n);
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(start + static_cast<size_t>(n));
    return;
  }
  out.resize(start);
  append_ascii_lower(text, out);
}

std::string lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lowercase_full(text, out);
  return out;
}

}  // namespace velna
