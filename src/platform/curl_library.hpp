#pragma once
// libcurl, opened on the first update check: with its TLS, Kerberos and LDAP
// libraries it is the costliest library to load, and only that check uses it.
#include <curl/curl.h>

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

// The entry points the update check uses, with libcurl's own signatures.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
};

// The files tried: $VELNA_CURL_LIBRARY when set, else "libcurl.so.4".
std::vector<std::string> curl_library_candidates();

// Opens libcurl and runs its global initialisation, once per process (later
// calls answer the first outcome at once). Error: "libcurl is not available:
// {}" with the loader's text. Safe from any thread.
Result<const CurlApi*> curl_api();

}  // namespace velna
