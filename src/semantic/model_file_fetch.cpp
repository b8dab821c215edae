// Fetching one model file with libcurl: range, hash, writeback, errors.
#include "semantic/model_file_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/crypto_library.hpp"
#include "platform/error_text.hpp"
#include "platform/unique_fd.hpp"
#include "support/background.hpp"
#include "updates/update_check.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Brings one part file up to its listed size over HTTPS and tells whether its SHA-256 matches.
// fetch_model_file hashes the bytes already kept, asks the server for the rest, and lets libcurl
// call write_part and keep_going on the calling thread while easy_perform runs. Both callbacks
// work on one Transfer, whose offset, hash and file position must describe the same bytes at all
// times. A callback can only stop the transfer, so it leaves the reason in the Transfer, and
// fetch_model_file reads that before libcurl's own code. The type is long because libcurl reads
// this option as one.
constexpr long kFetchMaxRedirects = 10;
constexpr std::uint64_t kPartReadBlock = 1024 * 1024;
constexpr std::uint64_t kWritebackStep = 8 * kPartReadBlock;

// SHA-256 taken as the bytes are written, so that the check at the end
// reads nothing again.
struct Sha256Stream {
  // start() must succeed before update() counts. A failed step clears ok, and it stays cleared
  // until the next start(), so a digest with a gap in it is not given out.
  const CryptoApi* c = nullptr;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{nullptr, nullptr};
  bool ok = false;

  bool start() {
    auto api = crypto_api();
    if (!api) return ok = false;
    c = *api;
    // Pointer and deleter are set together, because the deleter is null until now. Assigning also
    // frees the context of an earlier start(), so a transfer can begin its hash again.
    ctx = {c->md_ctx_new(), c->md_ctx_free};
    return ok = ctx && c->digest_init(ctx.get(), c->sha256(), nullptr) == 1;
  }
  void update(const char* data, size_t n) { ok = ok && c->digest_update(ctx.get(), data, n) == 1; }
  // Finishes the digest, so it is called once, after the last update().
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int length = 0;
    if (!ok || c->digest_final(ctx.get(), md.data(), &length) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first, in lower case: the byte 0xA7 becomes "a7". The comparison with the listed
      // hash is exact, so the case matters.
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 0xF];
    }
    return out;
  }
};

// libcurl is reached through a table of functions, so the deleter carries the table it needs for
// the cleanup.
struct FetchCurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};

// One file's transfer: appends to the part file from `offset`, starting it
// again when the server sends the whole file instead of the range.
struct Transfer {
  const CurlApi* curl = nullptr;
  CURL* handle = nullptr;
  int fd = -1;
  std::uint64_t offset = 0;   // bytes in the part file
  // The listed size, and the upper limit write_part enforces.
  std::uint64_t expected = 0;
  bool checked_status = false;
  // Set by write_part before it stops the transfer; libcurl reports only a general write error, so
  // this tells a file that is too long from a disk failure.
  bool too_large = false;
  // The errno of a failed truncate, seek or write; 0 means none failed.
  int write_errno = 0;
  Sha256Stream hash;          // of the part's bytes so far
  std::uint64_t flushed = 0;  // bytes handed to the disk's writeback already
  std::uint64_t before = 0;   // bytes of the earlier files
  ModelDownloadProgress shown;
  std::chrono::steady_clock::time_point last_shown{};
  // Both pointers are borrowed from the caller and used without a null check, so they must be set
  // before the transfer starts.
  const std::atomic<bool>* cancel = nullptr;
  const ModelProgressFn* progress = nullptr;
  std::uint64_t total = 0;

  void report(bool force) {
    const auto now = std::chrono::steady_clock::now();
    // Unforced reports come at most five times a second, however small the blocks libcurl
    // delivers.
    if (!force && now - last_shown < std::chrono::milliseconds(200)) return;
    last_shown = now;
    // Counts over all files: with 10 MB of earlier files and 5 MB of this one, it shows 15 MB.
    ModelDownloadProgress p{before + offset, total};
    {
      // The lock is dropped before the callback below runs, so the callback may read the shared
      // state without a deadlock.
      auto& st = model_download_state();
      std::lock_guard guard(st.lock);
      st.progress = p;
    }
    if (*progress) (*progress)(p);
  }
};

// libcurl's write callback. Returning a count other than the one offered makes libcurl end the
// transfer; the failures here return 0.
size_t write_part(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The status is known once the first body bytes arrive, and it is looked at once, before any of
  // them are written.
  if (!t->checked_status) {
    t->checked_status = true;
    long status = 0;
    t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    // A server that honours the range answers 206. A 200 with bytes already kept means the body
    // starts at byte 0, and appending it would corrupt the part.
    if (status == 200 && t->offset > 0) {
      // The server ignored the range: what is kept is replaced from the start.
      if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) != 0) {
        t->write_errno = errno;
        return 0;
      }
      // File, offset, writeback mark and hash go back to zero together; leaving one behind would
      // make the final check fail or misplace the counts.
      t->offset = 0;
      t->flushed = 0;
      t->hash.start();
    }
  }
  // Checked before writing: with 100 bytes expected and 90 held, a block of 20 is refused whole.
  // This also bounds the disk use if a server sends without end.
  if (t->offset + n > t->expected) {
    t->too_large = true;
    return 0;
  }
  size_t done = 0;
  // write may take fewer bytes than asked, so the rest is offered again; an interrupted call is
  // simply repeated.
  while (done < n) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk.
      t->write_errno = w < 0 ? errno : ENOSPC;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  // The hash and the offset move only after the whole block is written, so they cover the same
  // bytes.
  t->hash.update(data, n);
  t->offset += n;
  // The disk starts writing what came every few megabytes, so that the
  // flush before the file is placed does not wait for all of it.
  if (t->offset - t->flushed >= kWritebackStep) {
    ::sync_file_range(t->fd, static_cast<off_t>(t->flushed), static_cast<off_t>(t->offset - t->flushed),
                      SYNC_FILE_RANGE_WRITE);
    // The mark moves whatever the call returned: it only starts the writing early, and the fsync
    // in fetch_model_file is what makes the data durable.
    t->flushed = t->offset;
  }
  t->report(false);
  return n;
}

// libcurl also calls this while no data flows, so a cancel works on a stalled connection. Nonzero
// ends the transfer with CURLE_ABORTED_BY_CALLBACK; a stop of the process is thus reported as a
// cancel too.
int keep_going(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->cancel->load() || background().stop_requested()) ? 1 : 0;
}

bool set_fetch_options(const CurlApi& c, CURL* h, const ModelDownloadSettings& s, const std::string& url, Transfer& t,
                 const std::string& range, char* error_buffer) {
  // Each step runs only if those before it succeeded, so one refused option fails the whole setup
  // and no transfer starts with a setting missing.
  bool ok = c.easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  // Redirects have a protocol list of their own; without it a redirect could lead away from https.
  ok = ok && c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_MAXREDIRS, kFetchMaxRedirects) == CURLE_OK;
  // Makes a status of 400 or above an error, so the server's error page is not written into the
  // part file.
  ok = ok && c.easy_setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
  // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a process with
  // several threads.
  ok = ok && c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.connect_timeout.count())) == CURLE_OK;
  // A transfer that sends nothing for the stall time is ended; a slow one is not.
  ok = ok && c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stall_timeout.count())) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  // 2 requires the certificate to name the host; a valid chain alone is not enough.
  ok = ok && c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024) == CURLE_OK;
  if (!s.ca_file.empty()) {
    ok = ok && c.easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str()) == CURLE_OK;
    // Clears the default certificate folder, so the given bundle replaces the system's authorities
    // instead of adding to them.
    ok = ok && c.easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  // A range rather than libcurl's resume: a server that answers the whole
  // file instead is taken too (write_part starts the part again).
  if (t.offset > 0) ok = ok && c.easy_setopt(h, CURLOPT_RANGE, range.c_str()) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_part) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, keep_going) == CURLE_OK;
  ok = ok && c.easy_setopt(h, CURLOPT_XFERINFODATA, &t) == CURLE_OK;
  // Progress calls are off by default in libcurl; without this keep_going would not run and a
  // cancel would have no effect.
  ok = ok && c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  return ok;
}

// The words after "could not reach HOST: " for a failed transfer.
std::string cause_of(CURLcode rc, const char* error_buffer, const ModelDownloadSettings& s, long redirects) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("no data came for {} seconds", s.stall_timeout.count());
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the name could not be resolved (no network, or no such host)";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the proxy's name could not be resolved";
    case CURLE_COULDNT_CONNECT:
      // libcurl's words name the address tried: the proxy's, when one is set.
      return fmt::format("the connection was refused or the network is down ({})", error_buffer);
    case CURLE_PEER_FAILED_VERIFICATION:
      return fmt::format("its certificate could not be verified ({})", error_buffer);
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only after a redirect can the refused protocol be blamed on the server; otherwise
      // libcurl's own text is used.
      if (redirects > 0) return "it redirected to an address that is not https, which was refused";
      break;
    default:
      break;
  }
  // libcurl may leave the buffer empty, in which case the numeric code is all there is to show.
  return error_buffer[0] ? std::string(error_buffer) : fmt::format("transfer error {}", static_cast<int>(rc));
}

}  // namespace

std::string model_save_error(std::string_view what) {
  return fmt::format("Failed to save the model download: {}", what);
}

// Answers true for a whole file that matches, false for wrong bytes, which the caller deletes, and
// an error for a failed transfer or disk step, after which the part stays for another try.
Result<bool> fetch_model_file(const CurlApi& lib, const ModelManifest& m, const ModelManifestFile& f,
                              const ModelDownloadSettings& s, const fs::path& part, const FileFetchProgress& p) {
  Transfer t;
  t.curl = &lib;
  t.cancel = p.cancel;
  t.progress = p.progress;
  t.before = p.before;
  t.total = p.total;
  // Opened without O_TRUNC, since the existing bytes are what a resume builds on.
  const UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(model_save_error(os_error_text(errno)));
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return fail(model_save_error(os_error_text(errno)));
  t.offset = static_cast<std::uint64_t>(st.st_size);
  // A part longer than the listed file cannot be its beginning, so it starts again from nothing.
  if (t.offset > f.size) {
    if (::ftruncate(fd.fd, 0) != 0) return fail(model_save_error(os_error_text(errno)));
    t.offset = 0;
  }
  if (!t.hash.start()) return fail(model_save_error("SHA-256 is not available"));
  // What an earlier try kept is part of the hash.
  std::string block(kPartReadBlock, '\0');
  for (std::uint64_t at = 0; at < t.offset;) {
    const ssize_t n = ::pread(fd.fd, block.data(), std::min<std::uint64_t>(block.size(), t.offset - at),
                              static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(model_save_error(n < 0 ? os_error_text(errno) : "the partial file got shorter"));
    t.hash.update(block.data(), static_cast<size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  // pread left the file position at 0, and write_part writes at that position. With 300 of 1000
  // bytes kept, it moves to 300 and the range below is "300-", leaving 700 to come.
  if (::lseek(fd.fd, static_cast<off_t>(t.offset), SEEK_SET) < 0) return fail(model_save_error(os_error_text(errno)));
  t.fd = fd.fd;
  t.expected = f.size;
  t.checked_status = false;
  t.too_large = false;
  t.write_errno = 0;
  // The kept bytes are not handed to writeback again; the mark covers what this transfer adds.
  t.flushed = t.offset;
  const std::string host = url_host(s.base_url);
  // A part already at full size needs no request and goes straight to the hash check.
  if (t.offset < f.size) {
    std::unique_ptr<CURL, FetchCurlDeleter> curl(lib.easy_init(), FetchCurlDeleter{&lib});
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string url = model_file_url(s.base_url, m, f);
    const std::string range = fmt::format("{}-", t.offset);
    if (!curl || !set_fetch_options(lib, curl.get(), s, url, t, range, error_buffer)) {
      return fail(fmt::format("could not reach {}: libcurl refused the request's settings", host));
    }
    // Set before the transfer runs, because write_part asks this handle for the status.
    t.handle = curl.get();
    const CURLcode rc = lib.easy_perform(curl.get());
    ::fsync(fd.fd);  // what came is kept for the next try, cancelled or not
    // The reasons left by write_part come before rc, which would show both as the same write error
    // and blame the connection.
    if (t.too_large) return false;
    if (t.write_errno != 0) return fail(model_save_error(os_error_text(t.write_errno)));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(kModelDownloadCancelled);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
      long status = 0;
      lib.easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      return fail(fmt::format("could not download {} from {}: the server answered {}", f.path, host,
                              http_status_text(status)));
    }
    if (rc != CURLE_OK) {
      long redirects = 0;
      lib.easy_getinfo(curl.get(), CURLINFO_REDIRECT_COUNT, &redirects);
      return fail(fmt::format("could not reach {}: {}", host, cause_of(rc, error_buffer, s, redirects)));
    }
  }
  // A failed flush is an error here, because the caller renames the part on success and relies on
  // its contents being on disk.
  if (::fsync(fd.fd) != 0) return fail(model_save_error(os_error_text(errno)));
  // Forced, so that the last bytes are shown even within 200 ms of the previous report.
  t.report(true);
  // A transfer that ended cleanly but short also gives false; the digest is worked out only when
  // the size is right.
  return t.offset == f.size && t.hash.hex() == f.sha256;
}


}  // namespace velna
