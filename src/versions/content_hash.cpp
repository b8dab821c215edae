#include "versions/content_hash.hpp"

#include <array>
#include <cstdlib>
#include <memory>

#include "platform/crypto_library.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

struct DigestContext {
  const CryptoApi& crypto = require_crypto("SHA-256 is not available");
  std::unique_ptr<EVP_MD_CTX, decltype(crypto.md_ctx_free)> ctx{crypto.md_ctx_new(), crypto.md_ctx_free};
};

// SHA-256 cannot fail short of the library being unusable; that is fatal.
void require(bool ok) {
  if (!ok) {
    print_line("Fatal: SHA-256 is not available");
    std::abort();
  }
}

// SHA-256 over the text's pieces in order, as 64 lowercase hex digits.
template <class FeedPieces>
std::string sha256_of(FeedPieces&& feed) {
  DigestContext digest;
  const CryptoApi& c = digest.crypto;
  require(digest.ctx && c.digest_init(digest.ctx.get(), c.sha256(), nullptr) == 1);
  feed([&](const char* data, size_t size) { require(c.digest_update(digest.ctx.get(), data, size) == 1); });
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  require(c.digest_final(digest.ctx.get(), md.data(), &length) == 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace

std::string compute_content_hash(std::string_view text) {
  return sha256_of([&](auto&& update) {
    // Feed the text in runs that end before each CR of a CR LF pair, so that
    // no folded copy of the whole text is made.
    size_t start = 0;
    for (size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", cr + 2)) {
      update(text.data() + start, cr - start);
      start = cr + 1;  // the LF starts the next run
    }
    update(text.data() + start, text.size() - start);
  });
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_of([&](auto&& update) { update(bytes.data(), bytes.size()); });
}

std::string fold_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", cr + 2)) {
    out.append(text.substr(start, cr - start));
    start = cr + 1;
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace velna
