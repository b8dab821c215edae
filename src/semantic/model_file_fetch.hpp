#pragma once
// One file of the model's download list fetched over HTTPS into its part
// file: resumed by range from what an earlier try kept, hashed as it comes,
// flushed. Used by fetch_model_files (model_download.hpp) on its thread;
// touches the download state only to publish progress, under its lock.
#include <atomic>
#include <cstdint>
#include <filesystem>

#include "platform/curl_library.hpp"
#include "semantic/model_download.hpp"
#include "semantic/model_manifest.hpp"
#include "support/result.hpp"

namespace velna {

struct FileFetchProgress {
  std::uint64_t before = 0;  // bytes of the files before this one
  std::uint64_t total = 0;   // of the whole list
  const std::atomic<bool>* cancel = nullptr;
  const ModelProgressFn* progress = nullptr;
};

// "Failed to save the model download: {}".
std::string model_save_error(std::string_view what);

// Fetches `f` into `part` from the bytes already there (a part longer than
// the file is started again, as is one the server answers whole). True when
// the part is then the file the list names, size and SHA-256; false when it
// is not (the caller deletes it). Errors: kModelDownloadCancelled; "could
// not reach {host}: {cause}"; "could not download {path} from {host}: the
// server answered {status}"; model_save_error's.
Result<bool> fetch_model_file(const CurlApi& lib, const ModelManifest& m, const ModelManifestFile& f,
                              const ModelDownloadSettings& s, const std::filesystem::path& part,
                              const FileFetchProgress& p);

}  // namespace velna
