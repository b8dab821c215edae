#pragma once
// The per-user copy of the embedding model, ~/.velna/models/all-MiniLM-L6-v2,
// copied from the application's resources by ensure_model_available and
// complete when its version marker matches and model.onnx is above 1 MB.
// Called from command bodies only; takes no lock.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kModelVersionMarker = "all-MiniLM-L6-v2-q-v4";
inline constexpr std::uintmax_t kModelSizeFloor = 1000000;
inline constexpr std::array<std::string_view, 5> kModelFiles = {
    "model.onnx", "tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"};

// Errors: "No home directory found". Creates nothing.
Result<std::filesystem::path> semantic_model_dir();
// The marker matches (white space around it allowed), the five files exist
// and model.onnx is larger than 1000000 bytes. Never fails, never writes.
bool semantic_model_available();
// Copies the five files from <resources>/models/all-MiniLM-L6-v2 unless the
// copy is already available; answers the model folder. Errors in order:
// "No home directory found", "Failed to create model directory: {}",
// "Model resource not found in bundle: {}. ..." (the two folders looked in,
// the five file names and where they go, then the model folder),
// "Failed to copy {}: {}", "model.onnx appears to be a Git LFS pointer ..."
// (naming the resource folder the real files go into),
// "Failed to create onnx directory: {}", "Failed to copy model.onnx to onnx/: {}",
// "Failed to write version marker: {}".
// Each missing folder of the path is made and the folder it was made in
// flushed, so the new names outlive a power cut. Error: the system's text.
Status make_folders_durable(const std::filesystem::path& dir);
Result<std::filesystem::path> ensure_model_available(const std::filesystem::path& resource_dir);
// The same install from a folder of checked downloaded files (the five names
// of kModelFiles); the version marker is removed first and written last, so
// a kill at any moment leaves no model or a whole one. Errors as above, with
// "The downloaded model file {} is missing; nothing was installed".
Result<std::filesystem::path> install_downloaded_model(const std::filesystem::path& folder);

}  // namespace velna
