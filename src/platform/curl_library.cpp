// Opening libcurl with dlopen.
#include "platform/curl_library.hpp"

#include "platform/shared_library.hpp"

namespace velna {
namespace {

// The table has to be filled first, since the global initialisation is itself reached through one
// of its entries. When opening fails that step is skipped and the error is returned.
Result<CurlApi> open_curl() {
  auto table =
      open_library_table<CurlApi>("libcurl", curl_library_candidates(), [](auto& api) -> std::vector<LibraryEntry> {
        return {
            library_entry("curl_global_init", api.global_init),   library_entry("curl_easy_init", api.easy_init),
            library_entry("curl_easy_setopt", api.easy_setopt),   library_entry("curl_easy_perform", api.easy_perform),
            library_entry("curl_easy_getinfo", api.easy_getinfo), library_entry("curl_easy_cleanup", api.easy_cleanup),
        };
      });
  // Not thread-safe in libcurl: done here, under the one-time initialisation.
  if (table) table->global_init(CURL_GLOBAL_DEFAULT);
  return table;
}

}  // namespace

std::vector<std::string> curl_library_candidates() {
  return library_candidates("VELNA_CURL_LIBRARY", {"libcurl.so.4"});
}

Result<const CurlApi*> curl_api() {
  // The static makes concurrent first callers wait for one open_curl, so the global initialisation
  // is not entered twice from here. A failure is kept too and not tried again.
  static const Result<CurlApi> api = open_curl();
  return table_or_error(api);
}

}  // namespace velna
