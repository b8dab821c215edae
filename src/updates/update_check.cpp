// Fetching the update manifest with libcurl and judging it.
#include "updates/update_check.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <memory>

#include "platform/curl_library.hpp"
#include "platform/web_url.hpp"
#include "shell/build_settings.hpp"
#include "support/background.hpp"
#include "support/semver.hpp"

namespace velna {
namespace {

// A manifest is a few hundred bytes; a body past this is no manifest.
constexpr size_t kMaxManifestBytes = 1 << 20;
// An eleventh redirect ends the transfer with CURLE_TOO_MANY_REDIRECTS.
constexpr long kMaxRedirects = 10;
// Shared by a body that is too large and one that does not decode, so callers see the same error
// for both.
constexpr char kDecodeError[] = "Invalid update manifest: error decoding response body";

bool is_https_url(std::string_view url) {
  auto parsed = parse_web_url(url);
  return parsed && parsed->scheme == "https";
}

// An https URL whose host is the loopback address 127.0.0.1.
bool is_loopback_https_url(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed || parsed->scheme != "https") return false;
  const std::string_view rest = std::string_view(parsed->serialized).substr(8);
  constexpr std::string_view host = "127.0.0.1";
  return rest.starts_with(host) && (rest.size() > host.size() && (rest[host.size()] == ':' || rest[host.size()] == '/'));
}

// An unset variable and an empty one give the same result; the null from getenv must not reach the
// std::string constructor.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Cleanup goes through the same function table that made the handle. unique_ptr skips the deleter
// for a null handle, so a failed easy_init needs no special case.
struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};

struct Body {
  std::string bytes;
  bool too_large = false;
};

// libcurl calls this once per received chunk, so the limit applies to the running total: exactly
// 1048576 bytes pass, one more does not. The chunk that crosses it is dropped whole, and the short
// return makes libcurl report CURLE_WRITE_ERROR.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > kMaxManifestBytes) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

// Ends the transfer when the application is closing, so that no exit waits
// for the network.
int stop_when_closing(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return aborts the transfer, which check_for_updates then reports as "error sending
  // request".
  return background().stop_requested() ? 1 : 0;
}

// The first option that fails skips those after it, and the caller then gives up without a
// request. The handle keeps the address of `body`, which must therefore outlive the transfer.
bool set_options(const CurlApi& curl, CURL* c, const UpdateCheckSettings& s, Body& body) {
  bool ok = curl.easy_setopt(c, CURLOPT_URL, s.endpoint.c_str()) == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count())) == CURLE_OK;
  // Keeps libcurl from using signals for time-outs, which affect the whole process and do not suit
  // checks running on several threads.
  ok = ok && curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  // 2 requires the certificate to match the host name, besides the chain check above.
  ok = ok && curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (!s.ca_file.empty()) {
    // Only this bundle: the system's certificate folder is left out too.
    ok = ok && curl.easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str()) == CURLE_OK;
    ok = ok && curl.easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  ok = ok && curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body) == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
  ok = ok && curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_when_closing) == CURLE_OK;
  // Despite its name this turns the progress callback on: libcurl leaves it uncalled by default,
  // and stop_when_closing would never run.
  ok = ok && curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  return ok;
}

std::string request_failure(std::string_view description, std::string_view endpoint) {
  return fmt::format("Failed to check for updates: {} for url ({})", description, endpoint);
}

}  // namespace

UpdateCheckSettings update_check_settings() {
  UpdateCheckSettings s;
  s.endpoint = VELNA_UPDATER_ENDPOINT;
  const std::string test_endpoint = env_text("VELNA_TEST_UPDATE_ENDPOINT");
  if (is_loopback_https_url(test_endpoint)) {
    s.endpoint = test_endpoint;
    // Read only in this branch, so setting the CA variable alone does not change which
    // certificates the build's own endpoint is checked against.
    s.ca_file = env_text("VELNA_TEST_UPDATE_CA_FILE");
  }
  return s;
}

std::string update_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  struct utsname u{};
  // The machine name comes from the running kernel, as in "linux-riscv64"; if uname fails the key
  // is "linux-unknown".
  return std::string("linux-") + (uname(&u) == 0 ? u.machine : "unknown");
#endif
}

Result<UpdateCheckResult> evaluate_update_manifest(std::string_view body, std::string_view platform_key) {
  auto manifest = json::from_text<VersionManifest>(body);
  if (!manifest) return fail(kDecodeError);
  auto current = parse_semver(VELNA_VERSION);
  if (!current) return fail(fmt::format("Invalid current version: {}", current.error()));
  auto latest = parse_semver(manifest->version);
  if (!latest) return fail(fmt::format("Invalid latest version: {}", latest.error()));

  UpdateCheckResult r;
  // Strictly newer: an equal or older manifest version gives false, yet the versions, notes and
  // any download are still filled in.
  r.update_available = compare_semver(*latest, *current) > 0;
  r.current_version = VELNA_VERSION;
  r.latest_version = manifest->version;
  // The lookup does not depend on whether an update is available. A link
  // that is not https would hand the user an unprotected download: none.
  if (const auto it = manifest->downloads.find(std::string(platform_key));
      it != manifest->downloads.end() && is_https_url(it->second.url)) {
    r.download_url = it->second.url;
    r.download_size = it->second.size;
  }
  r.release_notes = std::move(manifest->release_notes);
  r.release_notes_url = std::move(manifest->release_notes_url);
  return r;
}

Result<UpdateCheckResult> check_for_updates(const UpdateCheckSettings& settings) {
  // Tested first, so a build without an endpoint never causes libcurl to be opened.
  if (settings.endpoint.empty()) return fail(kUpdatesNotConfigured);
  auto api = curl_api();
  if (!api) return fail(fmt::format("Failed to check for updates: {}", api.error()));
  const CurlApi& lib = **api;

  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init(), CurlDeleter{&lib});
  Body body;
  if (!curl || !set_options(lib, curl.get(), settings, body)) return fail("builder error");

  const CURLcode rc = lib.easy_perform(curl.get());
  long redirects = 0;
  // Read before the result code is judged, because the redirect test below needs the count even
  // when the transfer failed.
  lib.easy_getinfo(curl.get(), CURLINFO_REDIRECT_COUNT, &redirects);
  // The flag separates the size limit from other write errors, which fall through to "error
  // sending request".
  if (rc == CURLE_WRITE_ERROR && body.too_large) return fail(kDecodeError);
  // A redirect to a scheme other than https is refused as an unsupported protocol. The count tells
  // that apart from an endpoint whose own scheme is refused, where no redirect was followed.
  if (rc == CURLE_TOO_MANY_REDIRECTS || (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0)) {
    return fail(request_failure("error following redirect", settings.endpoint));
  }
  if (rc != CURLE_OK) return fail(request_failure("error sending request", settings.endpoint));

  long status = 0;
  lib.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts a 404 or 500 as a completed transfer, so CURLE_OK alone does not mean the body
  // is a manifest.
  if (status < 200 || status > 299) return fail(fmt::format("Update server returned {}", http_status_text(status)));
  return evaluate_update_manifest(body.bytes, update_platform_key());
}

}  // namespace velna
