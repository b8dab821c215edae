// Opening ICU's common library with dlopen, by its versioned names.
#include "platform/icu_library.hpp"

#include "platform/shared_library.hpp"

// The exported name of an ICU function: its header maps the plain name to
// the versioned one (u_tolower → u_tolower_72).
#define VELNA_ICU_NAME(f) VELNA_EXPANDED_TEXT(f)

namespace velna {
namespace {

Result<IcuApi> open_icu() {
  return open_library_table<IcuApi>("ICU", icu_library_candidates(), [](auto& a) -> std::vector<LibraryEntry> {
    return {
        library_entry(VELNA_ICU_NAME(u_tolower), a.to_lower),
        library_entry(VELNA_ICU_NAME(u_charType), a.char_type),
        library_entry(VELNA_ICU_NAME(u_hasBinaryProperty), a.has_binary_property),
        library_entry(VELNA_ICU_NAME(ucasemap_open), a.casemap_open),
        library_entry(VELNA_ICU_NAME(ucasemap_close), a.casemap_close),
        library_entry(VELNA_ICU_NAME(ucasemap_utf8ToLower), a.casemap_utf8_to_lower),
        library_entry(VELNA_ICU_NAME(uidna_openUTS46), a.idna_open_uts46),
        library_entry(VELNA_ICU_NAME(uidna_nameToASCII_UTF8), a.idna_name_to_ascii_utf8),
        library_entry(VELNA_ICU_NAME(uidna_close), a.idna_close),
    };
  });
}

}  // namespace

std::vector<std::string> icu_library_candidates() {
  return library_candidates("VELNA_ICU_LIBRARY", {"libicuuc.so." VELNA_ICU_NAME(U_ICU_VERSION_MAJOR_NUM)});
}

Result<const IcuApi*> icu_api() {
  static const Result<IcuApi> api = open_icu();
  return table_or_error(api);
}

}  // namespace velna
