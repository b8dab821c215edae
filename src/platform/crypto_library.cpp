// Opening libcrypto with dlopen.
#include "platform/crypto_library.hpp"

#include <cstdlib>

#include "platform/shared_library.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

// Pairs each libcrypto symbol name with the field its address goes to. A new entry point needs
// both a field in CryptoApi and a line here.
Result<CryptoApi> open_crypto() {
  return open_library_table<CryptoApi>("libcrypto", crypto_library_candidates(),
                                       [](auto& a) -> std::vector<LibraryEntry> {
                                         return {
                                             library_entry("EVP_MD_CTX_new", a.md_ctx_new),
                                             library_entry("EVP_MD_CTX_free", a.md_ctx_free),
                                             library_entry("EVP_sha256", a.sha256),
                                             library_entry("EVP_DigestInit_ex", a.digest_init),
                                             library_entry("EVP_DigestUpdate", a.digest_update),
                                             library_entry("EVP_DigestFinal_ex", a.digest_final),
                                             library_entry("EVP_EncodeBlock", a.encode_block),
                                             library_entry("EVP_DecodeBlock", a.decode_block),
                                             library_entry("RAND_bytes", a.rand_bytes),
                                         };
                                       });
}

}  // namespace

std::vector<std::string> crypto_library_candidates() {
  // The major version comes from the headers compiled against, so the library opened matches the
  // signatures in CryptoApi: headers of major version 3 give libcrypto.so.3.
  return library_candidates("VELNA_CRYPTO_LIBRARY", {"libcrypto.so." VELNA_EXPANDED_TEXT(OPENSSL_VERSION_MAJOR)});
}

Result<const CryptoApi*> crypto_api() {
  // Initialised once, with other threads waiting until it is done. A failure is kept as well, so a
  // library installed later is not found until the process restarts.
  static const Result<CryptoApi> api = open_crypto();
  return table_or_error(api);
}

const CryptoApi& require_crypto(const char* what) {
  auto api = crypto_api();
  if (!api) {
    print_line(std::string("Fatal: ") + what + ": " + api.error());
    std::abort();
  }
  // The first star takes the pointer out of the result, the second follows it to the table in
  // crypto_api's static, so the reference stays good while the process runs.
  return **api;
}

}  // namespace velna
