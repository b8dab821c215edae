#pragma once
// The update check: fetches the update service's manifest over HTTPS and
// tells whether a newer release than this one is out. Keeps no state, caches
// nothing, installs nothing; several checks may run at once (no lock taken).
#include <chrono>
#include <string>
#include <string_view>

#include "records/update_records.hpp"
#include "support/result.hpp"

namespace velna {

// Answered when the build names no update endpoint.
inline constexpr char kUpdatesNotConfigured[] = "Updates are not configured for this build";

struct UpdateCheckSettings {
  std::string endpoint;  // an https URL of the manifest
  // A CA bundle that replaces the system's, for a test server's own CA.
  std::string ca_file;
  std::chrono::milliseconds timeout{10'000};  // the whole request
};

// The settings of this build: the endpoint VELNA_UPDATER_ENDPOINT (empty when
// the build set none). For tests only, $VELNA_TEST_UPDATE_ENDPOINT and
// $VELNA_TEST_UPDATE_CA_FILE take its place, and only when that endpoint is
// an https URL on 127.0.0.1: they cannot point the shipped application at
// another server or weaken its certificate check for one.
UpdateCheckSettings update_check_settings();

// "linux-x86_64": the key of this build's entry in the manifest's downloads.
std::string update_platform_key();

// "404 Not Found": a status code and its standard reason phrase.
std::string http_status_text(long code);

// The reply for a manifest body (steps after the HTTP exchange). Errors:
// "Invalid update manifest: error decoding response body",
// "Invalid current version: {}", "Invalid latest version: {}". A download
// URL that is not https is answered as no download.
Result<UpdateCheckResult> evaluate_update_manifest(std::string_view body, std::string_view platform_key);

// Fetches and evaluates the manifest. Follows at most 10 redirects, https
// only; verifies the certificate; takes the proxy from the environment.
// Errors besides evaluate_update_manifest's: kUpdatesNotConfigured (no
// endpoint), "builder error", "Failed to check for updates: {} for url ({})"
// ("error sending request" or "error following redirect", the endpoint),
// "Update server returned {}" (http_status_text), "Failed to check for
// updates: libcurl is not available: {}" (libcurl is opened on the first
// check). Blocks up to the time-out.
Result<UpdateCheckResult> check_for_updates(const UpdateCheckSettings& settings);

}  // namespace velna
