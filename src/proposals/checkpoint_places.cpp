// Finding the texts of a checkpoint file without decoding them.
#include "proposals/checkpoint_places.hpp"

#include <cstdint>
#include <cstring>

#include "records/checkpoint_records.hpp"

namespace velna {
namespace checkpoint_scan {
namespace {

constexpr size_t kBad = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// The first byte at or after i that ends a plain stretch of a JSON string:
// a quote, a backslash or a control byte. Eight bytes at a time.
size_t next_special(std::string_view s, size_t i) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
    // Each term is nonzero exactly when some byte is a quote, a backslash,
    // or below 0x20.
    if (((quote - ones) & ~quote & highs) | ((slash - ones) & ~slash & highs) | ((w - ones * 0x20) & ~w & highs)) break;
    i += 8;
  }
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    ++i;
  }
  return i;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape whose 'u' is at i; -1 when malformed.
long hex4(std::string_view s, size_t i) {
  if (i + 5 > s.size()) return -1;
  long n = 0;
  for (size_t k = 1; k <= 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    n = n * 16 + h;
  }
  return n;
}

// One past the closing quote of the JSON string whose opening quote is at
// i; kBad when it is not well formed by the rules the whole file's reader
// keeps (no raw control byte, known escapes, surrogates in pairs).
size_t skip_string(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return kBad;
  ++i;
  for (;;) {
    i = next_special(s, i);
    if (i >= s.size()) return kBad;
    const char c = s[i];
    if (c == '"') return i + 1;
    if (c != '\\' || i + 1 >= s.size()) return kBad;
    switch (s[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        continue;
      case 'u': {
        const long n = hex4(s, i + 1);
        if (n < 0 || (n >= 0xDC00 && n <= 0xDFFF)) return kBad;
        if (n < 0xD800 || n > 0xDBFF) {
          i += 6;
          continue;
        }
        if (i + 8 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return kBad;
        const long low = hex4(s, i + 7);
        if (low < 0xDC00 || low > 0xDFFF) return kBad;
        i += 12;
        continue;
      }
      default:
        return kBad;
    }
  }
}

// One past a value of the checkpoint's own members (id, timestamp, ...),
// which the checkpoint reader then reads whole; kBad when it cannot be told
// where it ends.
size_t skip_value(std::string_view s, size_t i) {
  if (i >= s.size()) return kBad;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = skip_string(s, i);
      if (i == kBad) return kBad;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return kBad;
}

// The file_states object at i: its places, in rising path order. One past
// its closing brace, or kBad.
size_t scan_file_states(std::string_view s, size_t i, std::vector<CheckpointTextPlace>& places) {
  if (i >= s.size() || s[i] != '{') return kBad;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') return i + 1;
  for (;;) {
    CheckpointTextPlace place;
    place.key_at = i;
    const size_t key_end = skip_string(s, i);
    if (key_end == kBad) return kBad;
    auto path = decode_stored_text(s.substr(i, key_end - i));
    if (!path) return kBad;
    // Velna writes the paths sorted; anything else (a repeated path, whose
    // last text the whole reader keeps) is left to that reader.
    if (!places.empty() && !(places.back().path < *path)) return kBad;
    place.path = std::move(*path);
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return kBad;
    i = skip_space(s, i + 1);
    place.text_at = i;
    place.text_end = skip_string(s, i);
    if (place.text_end == kBad) return kBad;
    places.push_back(std::move(place));
    i = skip_space(s, places.back().text_end);
    if (i >= s.size()) return kBad;
    if (s[i] == '}') return i + 1;
    if (s[i] != ',') return kBad;
    i = skip_space(s, i + 1);
  }
}

}  // namespace
}  // namespace checkpoint_scan

std::optional<std::string> decode_stored_text(std::string_view token) {
  if (checkpoint_scan::skip_string(token, 0) != token.size()) return std::nullopt;
  auto text = json::from_text<std::string>(token);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::vector<CheckpointTextPlace>> scan_checkpoint_places(std::string_view s) {
  std::vector<CheckpointTextPlace> places;
  // The checkpoint's other members, gathered into a checkpoint of no files
  // that the checkpoint reader must accept.
  std::string others = "{";
  bool files_seen = false;
  size_t i = checkpoint_scan::skip_space(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = checkpoint_scan::skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      const size_t key_end = checkpoint_scan::skip_string(s, i);
      if (key_end == checkpoint_scan::kBad) return std::nullopt;
      const std::string_view key = s.substr(i, key_end - i);
      const auto name = decode_stored_text(key);
      if (!name) return std::nullopt;
      size_t at = checkpoint_scan::skip_space(s, key_end);
      if (at >= s.size() || s[at] != ':') return std::nullopt;
      at = checkpoint_scan::skip_space(s, at + 1);
      if (others.size() > 1) others += ',';
      size_t end;
      if (*name == "file_states") {
        if (files_seen) return std::nullopt;
        files_seen = true;
        end = checkpoint_scan::scan_file_states(s, at, places);
        others += "\"file_states\":{}";
      } else {
        end = checkpoint_scan::skip_value(s, at);
        if (end != checkpoint_scan::kBad) others.append(key).append(":").append(s.substr(at, end - at));
      }
      if (end == checkpoint_scan::kBad) return std::nullopt;
      i = checkpoint_scan::skip_space(s, end);
      if (i >= s.size()) return std::nullopt;
      if (s[i] == '}') {
        ++i;
        break;
      }
      if (s[i] != ',') return std::nullopt;
      i = checkpoint_scan::skip_space(s, i + 1);
    }
  }
  if (checkpoint_scan::skip_space(s, i) != s.size()) return std::nullopt;
  others += '}';
  if (!deserialize_checkpoint_data(others)) return std::nullopt;
  return places;
}

std::optional<std::string> text_at_place(std::string_view bytes, const CheckpointTextPlace& place, size_t offset) {
  if (place.key_at < offset || place.text_at < place.key_at || place.text_end < place.text_at) return std::nullopt;
  const size_t key_at = place.key_at - offset, text_at = place.text_at - offset, text_end = place.text_end - offset;
  if (text_end > bytes.size()) return std::nullopt;
  const size_t key_end = checkpoint_scan::skip_string(bytes, key_at);
  if (key_end == checkpoint_scan::kBad || key_end > text_at) return std::nullopt;
  size_t i = checkpoint_scan::skip_space(bytes, key_end);
  if (i >= text_at || bytes[i] != ':' || checkpoint_scan::skip_space(bytes, i + 1) != text_at) return std::nullopt;
  const auto path = decode_stored_text(bytes.substr(key_at, key_end - key_at));
  if (!path || *path != place.path) return std::nullopt;
  return decode_stored_text(bytes.substr(text_at, text_end - text_at));
}

}  // namespace velna
