#pragma once
// ICU's common library, opened the first time non-ASCII text needs its
// tables (lower-casing, letter classes, international domain names). Most
// starts never need it. ICU names its exports after its major version
// (u_tolower_72); the names are taken from the headers this build uses.
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/uidna.h>

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velna {

// The entry points used, with ICU's own signatures.
struct IcuApi {
  decltype(&::u_tolower) to_lower = nullptr;
  decltype(&::u_charType) char_type = nullptr;
  decltype(&::u_hasBinaryProperty) has_binary_property = nullptr;
  decltype(&::ucasemap_open) casemap_open = nullptr;
  decltype(&::ucasemap_close) casemap_close = nullptr;
  decltype(&::ucasemap_utf8ToLower) casemap_utf8_to_lower = nullptr;
  decltype(&::uidna_openUTS46) idna_open_uts46 = nullptr;
  decltype(&::uidna_nameToASCII_UTF8) idna_name_to_ascii_utf8 = nullptr;
  decltype(&::uidna_close) idna_close = nullptr;
};

// The files tried: $VELNA_ICU_LIBRARY when set, else "libicuuc.so.{major}"
// of the headers.
std::vector<std::string> icu_library_candidates();

// Opens ICU once per process (later calls answer the first outcome at once).
// Error: "ICU is not available: {}" with the loader's text. Safe from any
// thread.
Result<const IcuApi*> icu_api();

}  // namespace velna
