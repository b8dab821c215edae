#include "encoding/case_map.hpp"
#include "encoding/utf8.hpp"

#include <unicode/utf8.h>
#include <utf8proc.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/icu_library.hpp"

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

// ICU, opened the first time non-ASCII text is lower-cased; none when it
// cannot be opened (then utf8proc's simple mapping serves, and a capital
// sigma stays capital).
const IcuApi* icu_or_none() {
  auto icu = icu_api();
  return icu ? *icu : nullptr;
}

// One case map per thread: ICU's case map objects are not shared safely.
UCaseMap* case_map(const IcuApi& icu) {
  struct Closer {
    const IcuApi* icu;
    void operator()(UCaseMap* m) const { icu->casemap_close(m); }
  };
  thread_local std::unique_ptr<UCaseMap, Closer> map = [&icu] {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: no language-specific rules (Turkish dotless i etc.).
    UCaseMap* m = icu.casemap_open("", 0, &status);
    return std::unique_ptr<UCaseMap, Closer>(U_SUCCESS(status) ? m : nullptr, Closer{&icu});
  }();
  return map.get();
}

// Lower-cases ASCII letters in place, eight bytes at a time (the bytes must
// all be ASCII: no carry can cross from one byte into the next).
void lower_ascii_in_place(char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t at_least_a = w + 0x3F3F3F3F3F3F3F3Full;  // high bit: byte >= 'A'
    const std::uint64_t above_z = w + 0x2525252525252525ull;     // high bit: byte > 'Z'
    w |= ((at_least_a & ~above_z) & 0x8080808080808080ull) >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
  }
}

void append_ascii_lower(std::string_view text, std::string& out) {
  const size_t start = out.size();
  out.append(text);
  // Only ASCII letters change; other bytes (of invalid text) are copied.
  size_t i = 0;
  while (i < text.size()) {
    const size_t j = skip_ascii(text, i);
    lower_ascii_in_place(out.data() + start + i, j - i);
    i = j + 1;
  }
}

// Lower-cases a run holding non-ASCII text with ICU; false when ICU fails.
bool append_icu_lower(const IcuApi* icu, std::string_view text, std::string& out) {
  if (!icu) return false;
  UCaseMap* map = case_map(*icu);
  if (!map || text.size() > INT32_MAX / 4) return false;
  const size_t start = out.size();
  // Lower-casing grows UTF-8 text by at most half again (U+0130 → "i̇").
  size_t capacity = text.size() + text.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(start + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = icu->casemap_utf8_to_lower(map, out.data() + start, static_cast<int32_t>(capacity), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<size_t>(n);
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(start + static_cast<size_t>(n));
    return true;
  }
  out.resize(start);
  return false;
}

// ASCII white space is neither cased nor case-ignorable, so the only
// context-dependent mapping (a final sigma) never looks across it: text can be
// lower-cased piece by piece between white space.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void append_lowercase_full(std::string_view text, std::string& out) {
  if (is_ascii(text)) return append_ascii_lower(text, out);
  out.reserve(out.size() + text.size() + text.size() / 8);
  const IcuApi* icu = icu_or_none();
  // The full lower case of a character is its simple one, except for U+0130
  // (two characters) and the capital sigma (final or not by its context),
  // which goes to ICU with the text around it.
  const size_t n = text.size();
  size_t run_in = 0, run_out = out.size();  // where the current run of non-space text began
  size_t i = 0;
  while (i < n) {
    const size_t j = skip_ascii(text, i);
    if (j > i) {
      const size_t at = out.size();
      out.append(text.data() + i, j - i);
      lower_ascii_in_place(out.data() + at, j - i);
      for (size_t k = j; k > i; --k) {
        if (is_ascii_space(text[k - 1])) {
          run_in = k;
          run_out = at + (k - i);
          break;
        }
      }
      i = j;
      if (i >= n) break;
    }
    UChar32 cp = 0;
    int32_t width = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data() + i), width, static_cast<int32_t>(std::min<size_t>(n - i, 4)),
            cp);
    if (cp < 0) {  // not UTF-8: kept as it is
      out += text[i];
      ++i;
      continue;
    }
    if (cp == 0x3A3) {
      size_t end = i;
      while (end < n && !is_ascii_space(text[end])) ++end;
      out.resize(run_out);
      const std::string_view run = text.substr(run_in, end - run_in);
      if (!append_icu_lower(icu, run, out)) append_ascii_lower(run, out);
      i = end;
      continue;
    }
    if (cp == 0x130) {
      out += "i\xCC\x87";
    } else {
      char buffer[4];
      int32_t length = 0;
      U8_APPEND_UNSAFE(buffer, length, icu ? icu->to_lower(cp) : utf8proc_tolower(cp));
      out.append(buffer, static_cast<size_t>(length));
    }
    i += static_cast<size_t>(width);
  }
}

std::string lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lowercase_full(text, out);
  return out;
}

}  // namespace velna
