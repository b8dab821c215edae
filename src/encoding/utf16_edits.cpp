// Page edits (UTF-16 places) applied to a UTF-8 text.
#include "encoding/utf16_edits.hpp"

#include <algorithm>

#include "encoding/utf8.hpp"

namespace velna {
namespace {

// A walk over UTF-8 text that keeps the byte and the UTF-16 place together.
struct Walk {
  std::string_view text;
  size_t byte = 0;
  std::uint64_t unit = 0;

  // Moves to UTF-16 place `to`, handing each stretch passed to `keep` (or
  // dropping it). False with the reason when `to` cannot be reached.
  template <class Keep>
  Status advance(std::uint64_t to, Keep keep) {
    const size_t start = byte;
    while (unit < to) {
      if (byte >= text.size()) return fail(std::string(kEditPastEnd));
      const auto lead = static_cast<unsigned char>(text[byte]);
      if (lead < 0x80) {
        // A run of ASCII moves one place a byte.
        const size_t run = std::min<std::uint64_t>(skip_ascii(text, byte) - byte, to - unit);
        byte += run;
        unit += run;
        continue;
      }
      const size_t len = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      const std::uint64_t units = len == 4 ? 2 : 1;
      if (unit + units > to) return fail(std::string(kEditSplitsLetter));
      byte = std::min(byte + len, text.size());
      unit += units;
    }
    keep(text.substr(start, byte - start));
    return {};
  }
};

}  // namespace

Result<std::string> apply_utf16_edits(std::string_view text, const std::vector<TextEdit>& edits) {
  std::string out;
  size_t inserted = 0;
  for (const auto& e : edits) inserted += e.insert.size();
  out.reserve(text.size() + inserted);
  Walk walk{text};
  const auto copy = [&out](std::string_view kept) { out.append(kept); };
  const auto drop = [](std::string_view) {};
  for (const auto& e : edits) {
    if (e.from > e.to || e.from < walk.unit) return fail(std::string(kEditsOutOfOrder));
    if (auto st = walk.advance(e.from, copy); !st) return st.failure();
    if (auto st = walk.advance(e.to, drop); !st) return st.failure();
    out.append(e.insert);
  }
  out.append(text.substr(walk.byte));
  return out;
}

}  // namespace velna
