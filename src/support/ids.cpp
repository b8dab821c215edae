/*
 * Draws 16 random bytes, stamps the UUID version and variant on them and writes them as
 * hexadecimal; short ids are prefixes of that text.
 */
#include "support/ids.hpp"

#include <array>
#include <random>

#include "platform/crypto_library.hpp"

namespace velna {

std::string uuid_v4_simple() {
  std::array<unsigned char, 16> bytes{};
  auto crypto = crypto_api();
  if (!crypto || (*crypto)->rand_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source failed: fall back to the standard one.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // Digit 13 becomes 4 and, by the next line, digit 17 one of 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A length above 32 gives all 32 digits.
std::string short_uuid_id(size_t length) { return uuid_v4_simple().substr(0, length); }

}  // namespace velna
