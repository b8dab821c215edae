#pragma once
// The work of an incremental update: re-index a list of paths without walking
// the project. A gone file leaves the index, an unchanged one is stamped
// again, a new or changed one is chunked and embedded anew; the result is
// merged into the shared maps and index, then both binary stores and
// index.json are written from them. Runs on the job's thread; holds no lock
// of AppState while it reads, embeds or writes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "semantic/semantic_state.hpp"
#include "support/result.hpp"

namespace velna {

struct IncrementalJob {
  std::filesystem::path root;
  std::filesystem::path model_dir;
  std::vector<std::string> paths;
  std::uint64_t start_generation;
  SemanticEmitter emit;
};

// Success (also when the project closed meanwhile: nothing is then merged),
// the embedder's load error, or the first save's error (a store's, then
// index.json's, which is not written after a store failed). Updates that run
// side by side each merge only the keys they looked at, and write one at a
// time.
Status run_incremental_semantic_update(AppState& state, const IncrementalJob& job);

}  // namespace velna
