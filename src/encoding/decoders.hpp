#pragma once
// Decoders of the WHATWG Encoding Standard for the encodings project text
// files come in besides UTF-8: UTF-16LE, UTF-16BE and windows-1252. Each
// appends UTF-8 to `out`; malformed input becomes U+FFFD.
#include <string>
#include <string_view>

namespace velna {

enum class TextEncoding { Utf8, Utf16Le, Utf16Be, Windows1252 };

// Returns true when something was replaced by U+FFFD.
bool decode_utf16(std::string_view bytes, bool big_endian, std::string& out);

// Every byte maps to a character, so this cannot fail.
void decode_windows_1252(std::string_view bytes, std::string& out);

struct DecodedText {
  std::string text;
  bool had_errors = false;
};

// The standard's "decode": a byte-order mark at the start (EF BB BF, FE FF or
// FF FE) is dropped and chooses the encoding; otherwise `encoding` is used.
DecodedText decode_with_bom_sniffing(std::string_view bytes, TextEncoding encoding);

}  // namespace velna
