// Fuzzes text decoding: whatever the bytes, every decoder gives valid UTF-8,
// and valid UTF-8 input passes through unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "encoding/case_map.hpp"
#include "encoding/decoders.hpp"
#include "encoding/text_file.hpp"
#include "encoding/utf8.hpp"
#include "fuzz_check.hpp"

// Feeds one input to each decoder in turn and aborts at the first broken promise. The flag
// returned by the lossy decoder doubles as the verdict on the input: once it has been checked
// against is_valid_utf8, it decides whether the pass-through and lower-casing checks apply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velna;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  for (const auto encoding : {TextEncoding::Utf8, TextEncoding::Utf16Le, TextEncoding::Utf16Be, TextEncoding::Windows1252}) {
    const DecodedText decoded = decode_with_bom_sniffing(bytes, encoding);
    FUZZ_CHECK(is_valid_utf8(decoded.text), "a decoder gives valid UTF-8");
  }
  std::string lossy;
  const bool replaced = decode_utf8_lossy(bytes, lossy);
  FUZZ_CHECK(is_valid_utf8(lossy), "lossy UTF-8 decoding gives valid UTF-8");
  // Exactly one of the two must hold: a lone 0xFF is invalid and must be replaced, while "a" is
  // valid and must not be.
  FUZZ_CHECK(replaced != is_valid_utf8(bytes), "lossy decoding replaces exactly when the input is invalid");
  if (!replaced) FUZZ_CHECK(lossy == bytes, "valid UTF-8 passes through lossy decoding unchanged");

  (void)looks_binary(bytes.substr(0, 8192));
  auto text = decode_text_bytes(std::string(bytes), "fuzz.txt");
  // A refusal is an accepted outcome; only text that was returned is checked.
  if (text) FUZZ_CHECK(is_valid_utf8(*text), "a decoded text file is valid UTF-8");
  if (!replaced) FUZZ_CHECK(is_valid_utf8(lowercase_full(bytes)), "lower-casing keeps UTF-8 valid");
  return 0;
}
