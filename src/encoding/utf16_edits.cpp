// Page edits (UTF-16 places) applied to a UTF-8 text.
#include "encoding/utf16_edits.hpp"

#include <algorithm>

#include "encoding/utf8.hpp"

namespace velna {
namespace {

// The letter beyond U+FFFF whose four bytes start at `at`.
char32_t wide_letter(std::string_view text, size_t at) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}
char16_t first_half(char32_t c) { return static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)); }
char16_t second_half(char32_t c) { return static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)); }

// The edited text as it grows. An edit may cut a letter beyond U+FFFF in
// two, as the page's UTF-16 text allows; the text stays whole only when a
// first half kept is followed at once by a second half (deleting both halves
// by two touching edits, or the middle of two such letters).
struct Out {
  std::string text;
  char16_t first = 0;  // a first half waiting for its second
  bool lone = false;   // a half stood alone

  void add(std::string_view s) {
    if (s.empty()) return;
    if (first) lone = true;
    text.append(s);
  }
  void add_first(char16_t half) {
    if (first) lone = true;
    first = half;
  }
  void add_second(char16_t half) {
    if (!first) {
      lone = true;
      return;
    }
    append_utf8(text, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (half - 0xDC00));
    first = 0;
  }
};

// A walk over UTF-8 text that keeps the byte and the UTF-16 place together.
struct Walk {
  std::string_view text;
  size_t byte = 0;          // where the letter at `unit` starts
  std::uint64_t unit = 0;
  bool between = false;     // `unit` is between the halves of the letter at `byte`

  // Moves to UTF-16 place `to` (not before `unit`), adding what it passes to
  // `out`, or dropping it when `out` is null. It never looks past `to`, so a
  // save costs the note once whatever the number of edits.
  Status advance(std::uint64_t to, Out* out) {
    if (between && unit < to) {
      if (out) out->add_second(second_half(wide_letter(text, byte)));
      byte += 4;
      unit += 1;
      between = false;
    }
    const size_t start = byte;
    while (unit < to) {
      if (byte >= text.size()) return fail(std::string(kEditPastEnd));
      const auto lead = static_cast<unsigned char>(text[byte]);
      if (lead < 0x80) {
        // ASCII moves one place a byte: scan no further than `to`.
        const size_t end = byte + static_cast<size_t>(std::min<std::uint64_t>(to - unit, text.size() - byte));
        const size_t next = skip_ascii(text.substr(0, end), byte);
        unit += next - byte;
        byte = next;
        continue;
      }
      const size_t len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (len == 4 && unit + 1 == to) {
        // `to` cuts the letter in two: its first half is kept or dropped now,
        // its second by the next move.
        if (byte + 4 > text.size()) return fail(std::string(kEditSplitsLetter));
        if (out) {
          out->add(text.substr(start, byte - start));
          out->add_first(first_half(wide_letter(text, byte)));
        }
        unit += 1;
        between = true;
        return {};
      }
      byte = std::min(byte + len, text.size());
      unit += len == 4 ? 2 : 1;
    }
    if (out) out->add(text.substr(start, byte - start));
    return {};
  }
};

}  // namespace

Result<std::string> apply_utf16_edits(std::string_view text, const std::vector<TextEdit>& edits) {
  if (edits.size() > kMaxEditsPerSave) return fail(std::string(kTooManyEdits));
  Out out;
  size_t inserted = 0;
  for (const auto& e : edits) inserted += e.insert.size();
  out.text.reserve(text.size() + inserted);
  Walk walk{text};
  for (const auto& e : edits) {
    if (e.from > e.to || e.from < walk.unit) return fail(std::string(kEditsOutOfOrder));
    if (auto st = walk.advance(e.from, &out); !st) return st.failure();
    if (auto st = walk.advance(e.to, nullptr); !st) return st.failure();
    out.add(e.insert);
    if (out.lone) return fail(std::string(kEditSplitsLetter));
  }
  if (walk.between) {
    out.add_second(second_half(wide_letter(text, walk.byte)));
    walk.byte += 4;
  }
  out.add(text.substr(walk.byte));
  if (out.lone || out.first) return fail(std::string(kEditSplitsLetter));
  return std::move(out.text);
}

}  // namespace velna
