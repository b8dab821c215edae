#pragma once
// The semantic index record on disk: .velna.nosync/semantic/index.json,
// pretty JSON written under the connector's lock-directory protocol (quick
// mode). Neither function takes a lock of AppState: callers install a loaded
// record under the index lock and save a copy they made outside it.
#include <filesystem>
#include <string_view>

#include "records/semantic_records.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kSemanticModelId = "all-MiniLM-L6-v2";
inline constexpr std::uint32_t kSemanticIndexVersion = 1;

// The semantic folder and its index below the root, for the project folder
// handle (no link allowed on the way).
inline constexpr std::string_view kSemanticDirRel = ".velna.nosync/semantic";
inline constexpr std::string_view kSemanticIndexRel = ".velna.nosync/semantic/index.json";

std::filesystem::path semantic_dir(const std::filesystem::path& root);
std::filesystem::path semantic_index_path(const std::filesystem::path& root);

// Version 1, the model id, width 384, no update time, no files, "idle".
SemanticIndex default_semantic_index();
std::string default_semantic_status();

// The stored record; a missing, unreadable or corrupt file (backed up and
// removed by the loader), or one of another version or model, gives the
// default index. Never fails.
SemanticIndex load_semantic_index(const std::filesystem::path& root);

// Errors: "Root path does not exist: {}", "Failed to create {} directory: {}",
// "Failed to create semantic dir: {}". A write held off by the connector's
// lock, or failing three times, is only a warning on standard error.
Status save_semantic_index(const std::filesystem::path& root, const SemanticIndex& index);

}  // namespace velna
