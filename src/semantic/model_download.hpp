#pragma once
// Fetching the sentence model when the user asks for it: each file of the
// download list (model_manifest.hpp) over HTTPS into a folder of its own
// under ~/.velna, resumed by range from what an earlier try left, checked by
// size and SHA-256, then handed to the power-safe install of model_files.hpp.
// Nothing here runs unless the download command is called.
//
// One download at a time: the folder is locked (flock) against another
// process, and the state below against another thread. Any thread may read
// the state or ask for a cancel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "semantic/model_manifest.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr char kModelDownloadCancelled[] = "The model download was cancelled";
inline constexpr char kModelDownloadRunning[] = "A model download is already running";

struct ModelDownloadSettings {
  std::string base_url;  // an https address serving BASE/REPOSITORY/resolve/REVISION/PATH
  std::string ca_file;   // a CA bundle in place of the system's (tests on 127.0.0.1 only)
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{30};  // no byte for this long ends the transfer
};

struct ModelDownloadProgress {
  std::uint64_t bytes = 0;  // of every file, those already kept from earlier tries included
  std::uint64_t total = 0;
};
using ModelProgressFn = std::function<void(const ModelDownloadProgress&)>;

// The process's one download. Guarded by `lock`, except `cancel`.
struct ModelDownloadState {
  std::mutex lock;
  bool running = false;
  ModelDownloadProgress progress;
  std::atomic<bool> cancel{false};
};
ModelDownloadState& model_download_state();

// The address used: `requested` (the command's baseUrl, the page's mirror
// setting) when given, else $VELNA_MODEL_URL when set, else the list's own.
// $VELNA_TEST_MODEL_CA_FILE is taken only for an https address on
// 127.0.0.1. Error: "The model address must be an https URL: {}".
Result<ModelDownloadSettings> model_download_settings(const ModelManifest& manifest,
                                                      const std::optional<std::string>& requested);

// ~/.velna/model-download/REVISION. Error: "No home directory found".
Result<std::filesystem::path> model_download_folder(const ModelManifest& manifest);

// Downloads every file of the list into `folder` (made if missing) as
// SAVE_AS, each checked before it takes that name; a file already there
// and right is kept, a partial SAVE_AS.part is resumed. `cancel` is polled;
// `progress` is called from this thread. Errors: kModelDownloadCancelled;
// "could not reach {host}: {cause}" (https_proxy and no_proxy are honoured); "could not download {path} from
// {host}: the server answered {status}"; "The downloaded model file {name}
// did not match its checksum; nothing was installed" (the file is deleted);
// "Not enough free disk space for the model: {n} MB needed in {folder}, {m}
// MB free"; "Failed to save the model download: {}"; kModelDownloadRunning
// when another process holds the folder.
Status fetch_model_files(const ModelManifest& manifest, const ModelDownloadSettings& settings,
                         const std::filesystem::path& folder, const std::atomic<bool>& cancel,
                         const ModelProgressFn& progress);

// The whole step behind the download command: the list from the resources,
// fetch_model_files into model_download_folder, install_downloaded_model,
// then the download folder removed. Answers the model folder. Takes the
// state for its length (kModelDownloadRunning when taken); errors of the
// steps named.
Result<std::filesystem::path> download_model(const std::filesystem::path& resource_dir,
                                             const std::optional<std::string>& base_url,
                                             const ModelProgressFn& progress);

}  // namespace velna
