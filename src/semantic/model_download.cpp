// Downloading, resuming and checking the model's files with libcurl.
#include "semantic/model_download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/curl_library.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/flush_group.hpp"
#include "platform/home.hpp"
#include "platform/unique_fd.hpp"
#include "semantic/model_file_fetch.hpp"
#include "semantic/model_files.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Chooses the address, fetches the listed files into a folder named after the revision and hands
// that folder to the install. download_model claims the shared state, then runs the settings, the
// folder, fetch_model_files and install_downloaded_model in that order, stopping at the first
// error. fetch_model_files locks the folder, counts what an earlier try left, checks the free
// space, and gives each part file its final name once fetch_model_file reports a match. A failed
// try leaves the folder in place, which is what lets the next one resume.
constexpr std::string_view kLog = "velna_lib::commands";
constexpr std::uint64_t kMegabyte = 1024 * 1024;

std::string model_env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The character after the address must be ':' or '/', so a longer host name that begins with the
// same digits does not match.
bool is_loopback_https(std::string_view url) {
  return url.starts_with("https://127.0.0.1:") || url.starts_with("https://127.0.0.1/");
}

std::string save_error(std::string_view what) { return model_save_error(what); }

std::string checksum_error(const std::string& name) {
  return fmt::format("The downloaded model file {} did not match its checksum; nothing was installed", name);
}

// A rename survives a power cut only once the folder holding the name is flushed as well, so the
// folder itself is opened and synced.
Status flush_dir(const fs::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(save_error(os_error_text(errno)));
  return flush_folder(fd.fd);
}

// An error counts as 0 bytes, so a missing part file adds nothing to what is kept.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The file checked whole: its size, then its SHA-256.
bool file_matches(const fs::path& p, const ModelManifestFile& f) {
  // The size comes first because it is cheap: a file of the wrong length is refused without being
  // read or hashed.
  if (size_of(p) != f.size) return false;
  auto bytes = read_whole_file(p);
  return bytes && bytes->bytes.size() == f.size && sha256_hex(bytes->bytes) == f.sha256;
}

Status check_free_space(const fs::path& folder, std::uint64_t need) {
  struct statvfs v{};
  if (::statvfs(folder.c_str(), &v) != 0) return fail(save_error(os_error_text(errno)));
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize; blocks reserved for
  // root are left out.
  const std::uint64_t free = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  if (free >= need) return {};
  // The need is rounded up and the free space down, so the two numbers always differ: 5 MB and one
  // byte needed with 5 MB free reads as 6 needed, 5 free.
  return fail(fmt::format("Not enough free disk space for the model: {} MB needed in {}, {} MB free",
                          (need + kMegabyte - 1) / kMegabyte, folder.native(), free / kMegabyte));
}

}  // namespace

ModelDownloadState& model_download_state() {
  static ModelDownloadState state;
  return state;
}

Result<ModelDownloadSettings> model_download_settings(const ModelManifest& manifest,
                                                      const std::optional<std::string>& requested) {
  ModelDownloadSettings s;
  const std::string from_env = model_env_text("VELNA_MODEL_URL");
  // An empty request counts as none given. Whichever source wins, the address goes through the
  // same https and host check below.
  s.base_url = requested && !requested->empty() ? *requested : !from_env.empty() ? from_env : manifest.base_url;
  if (!s.base_url.starts_with("https://") || url_host(s.base_url).empty()) {
    return fail(fmt::format("The model address must be an https URL: {}", s.base_url));
  }
  if (is_loopback_https(s.base_url)) s.ca_file = model_env_text("VELNA_TEST_MODEL_CA_FILE");
  return s;
}

Result<fs::path> model_download_folder(const ModelManifest& manifest) {
  const auto home = home_dir();
  if (!home) return fail("No home directory found");
  return *home / ".velna" / "model-download" / manifest.revision;
}

Status fetch_model_files(const ModelManifest& m, const ModelDownloadSettings& s, const fs::path& folder,
                         const std::atomic<bool>& cancel, const ModelProgressFn& progress) {
  if (auto st = make_folders_durable(folder); !st) return fail(save_error(st.error()));
  const UniqueFd lock(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock.valid()) return fail(save_error(os_error_text(errno)));
  // The lock belongs to the open descriptor, so it ends when this function returns or the process
  // dies; a .lock file left behind blocks nobody.
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return fail(kModelDownloadRunning);

  // What is kept from an earlier try counts, once checked; a wrong whole
  // file is thrown away and fetched again.
  std::uint64_t kept = 0;
  for (const auto& f : m.files) {
    const fs::path done = folder / f.save_as;
    std::error_code ec;
    if (fs::exists(done, ec) && !file_matches(done, f)) fs::remove(done, ec);
    // A part counts for at most the listed size, which keeps the unsigned subtraction in the space
    // check from wrapping.
    kept += fs::exists(done, ec) ? f.size : std::min<std::uint64_t>(size_of(folder / (f.save_as + ".part")), f.size);
  }
  // The rest of the download, then the install's copies (model.onnx twice).
  std::uint64_t model_size = 0;
  for (const auto& f : m.files) model_size += f.save_as == "model.onnx" ? f.size : 0;
  // With 100 MB in total, a 90 MB model.onnx and 30 MB kept, this asks for 70 + 100 + 90 = 260 MB.
  if (auto st = check_free_space(folder, m.total_size() - kept + m.total_size() + model_size); !st) return st;

  auto api = curl_api();
  if (!api) return fail(fmt::format("could not reach {}: {}", url_host(s.base_url), api.error()));
  FileFetchProgress p{0, m.total_size(), &cancel, &progress};
  for (const auto& f : m.files) {
    const fs::path done = folder / f.save_as;
    const fs::path part = folder / (f.save_as + ".part");
    std::error_code ec;
    if (!fs::exists(done, ec)) {
      auto matches = fetch_model_file(**api, m, f, s, part, p);
      if (!matches) return matches.failure();
      // False means the bytes are wrong, so the part is deleted; resuming it would keep them.
      // Errors return above and leave the part for the next try.
      if (!*matches) {
        fs::remove(part, ec);
        log_warn(kLog, fmt::format("Model download: {} did not match its checksum", f.path));
        return fail(checksum_error(f.save_as));
      }
      // fetch_model_file has already synced the contents, so the final name does not reach the
      // disk ahead of the data.
      if (::rename(part.c_str(), done.c_str()) != 0) return fail(save_error(os_error_text(errno)));
      if (auto st = flush_dir(folder); !st) return st;
    }
    // Files that were already there count too, so the next file's progress starts after them.
    p.before += f.size;
  }
  return {};
}

Result<fs::path> download_model(const fs::path& resource_dir, const std::optional<std::string>& base_url,
                                const ModelProgressFn& progress) {
  auto& state = model_download_state();
  {
    // Test and claim happen under one lock, so two threads cannot both start. Clearing cancel
    // keeps an earlier request from ending this run.
    std::lock_guard guard(state.lock);
    if (state.running) return fail(kModelDownloadRunning);
    state.running = true;
    state.progress = {};
    state.cancel = false;
  }
  // Releases the claim on every way out, early errors and exceptions included. It is declared
  // after the guard's block because its destructor takes the same mutex.
  struct Done {
    ModelDownloadState& s;
    ~Done() {
      std::lock_guard guard(s.lock);
      s.running = false;
    }
  } done{state};

  auto manifest = read_model_manifest(model_manifest_path(resource_dir));
  if (!manifest) return manifest.failure();
  auto settings = model_download_settings(*manifest, base_url);
  if (!settings) return settings.failure();
  auto folder = model_download_folder(*manifest);
  if (!folder) return folder.failure();
  log_info(kLog, fmt::format("Downloading the semantic model from {}", settings->base_url));
  const auto began = std::chrono::steady_clock::now();
  if (auto st = fetch_model_files(*manifest, *settings, *folder, state.cancel, progress); !st) {
    log_warn(kLog, fmt::format("Model download stopped: {}", st.error()));
    return st.failure();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  print_line(fmt::format("Model files downloaded and checked: {} bytes in {:.3f} s", manifest->total_size(),
                         took.count()));
  auto installed = install_downloaded_model(*folder);
  if (!installed) return installed;
  // Installed: the checked copies are no longer needed.
  std::error_code ec;
  // The model is installed by now, so a failed removal is not reported as a failed download.
  fs::remove_all(*folder, ec);
  if (!ec) (void)flush_dir(folder->parent_path());
  return installed;
}

}  // namespace velna
