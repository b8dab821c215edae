#pragma once
// The list of files that make up the sentence model as its public repository
// serves them: one pinned revision, and for each file its path there, the
// name it is saved under, its size and its SHA-256. The list lives in the
// resources (models/all-MiniLM-L6-v2.download.json), so that a new revision
// is a change of data, not of code. No state, no lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kModelManifestName = "all-MiniLM-L6-v2.download.json";

struct ModelManifestFile {
  std::string path;     // in the repository at the revision ("onnx/model.onnx")
  std::string save_as;  // one of kModelFiles
  std::uint64_t size = 0;
  std::string sha256;   // 64 lowercase hexadecimal digits
};

struct ModelManifest {
  std::string repository;  // "owner/name"
  std::string revision;    // a commit id
  std::string base_url;    // the usual address ("https://huggingface.co")
  std::vector<ModelManifestFile> files;
  std::uint64_t total_size() const;
};

// <resources>/models/all-MiniLM-L6-v2.download.json.
std::filesystem::path model_manifest_path(const std::filesystem::path& resource_dir);

// Reads and checks a manifest: every member present, sizes above zero,
// hashes of 64 hexadecimal digits, the five model files each saved once,
// paths without "..", back slashes or a leading "/", repository and revision
// free of anything but letters, digits, "-", "_", "." and one "/". Error:
// "The model download list {path} is not usable: {why}".
Result<ModelManifest> read_model_manifest(const std::filesystem::path& file);

// BASE/REPOSITORY/resolve/REVISION/PATH, with one "/" between base and the
// rest whatever the base ends with.
std::string model_file_url(std::string_view base, const ModelManifest& manifest, const ModelManifestFile& file);

// The host named by an http or https URL ("huggingface.co", "127.0.0.1"),
// or the text itself when none can be found.
std::string url_host(std::string_view url);

}  // namespace velna
