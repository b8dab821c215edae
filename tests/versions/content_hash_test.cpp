// The content hash: SHA-256 of the text with CR LF folded to LF.
#include "versions/content_hash.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>

namespace velna {
namespace {

// SHA-256 of the bytes as they are, with nothing folded.
std::string plain_sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  std::string hex;
  // Only the first length bytes of the buffer are filled, 32 for SHA-256. Padding to two digits
  // keeps a byte such as 0x0a as "0a", so the result has 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

TEST(ContentHash, KnownDigests) {
  EXPECT_EQ(compute_content_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_content_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(compute_content_hash("a\r\nb\r\n"), compute_content_hash("a\nb\n"));
  // The digest is that of "abc\n".
  EXPECT_EQ(compute_content_hash("abc\r\n"), "edeaaff3f1774ad2888673770c6d64097e391bc362d7d6fb34982ddf0efd18cb");
}

TEST(ContentHash, OnlyCrLfPairsFold) {
  // "\r\r\n" becomes "\r\n" because only its second CR is followed by LF; the result is not folded
  // a second time.
  const std::vector<std::pair<std::string, std::string>> same = {
      {"\r\r\n", "\r\n"},
      {"\r\n\r\n", "\n\n"},
      {"x\r", "x\r"},
      {"\n\r", "\n\r"},
      {"\r", "\r"},
  };
  for (const auto& [text, folded] : same) EXPECT_EQ(compute_content_hash(text), plain_sha256(folded)) << text;
  EXPECT_NE(compute_content_hash("a\rb"), compute_content_hash("a\nb"));
  // About 229 KB with pairs at many offsets, so a hash that works in pieces must also fold a pair
  // split between two of them.
  std::string big, big_folded;
  for (int i = 0; i < 20000; ++i) {
    big += "line " + std::to_string(i) + "\r\n";
    big_folded += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(compute_content_hash(big), plain_sha256(big_folded));
}

}  // namespace
}  // namespace velna
