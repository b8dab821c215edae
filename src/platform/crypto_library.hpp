#pragma once
// OpenSSL's libcrypto (SHA-256, random bytes, base64), opened the first time
// one of them is needed: a start that hashes nothing and makes no id does not
// map it.
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

// The entry points used, with OpenSSL's own signatures.
struct CryptoApi {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_EncodeBlock) encode_block = nullptr;
  decltype(&::EVP_DecodeBlock) decode_block = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;
};

// The files tried: $VELNA_CRYPTO_LIBRARY when set, else
// "libcrypto.so.{major}" of the headers.
std::vector<std::string> crypto_library_candidates();

// Opens libcrypto once per process (later calls answer the first outcome at
// once). Error: "libcrypto is not available: {}" with the loader's text.
// Safe from any thread.
Result<const CryptoApi*> crypto_api();

// The same, for callers that cannot go on without it: prints
// "Fatal: {what}: {error}" to standard error and aborts when it fails.
const CryptoApi& require_crypto(const char* what);

}  // namespace velna
