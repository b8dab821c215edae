// Loading and saving semantic/index.json.
#include "semantic/index_file.hpp"

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;

// Reads and writes the index record of one project. Loading hands back a fresh default record
// whenever the project folder cannot be opened or the stored record is of no use, so an absent
// index and an outdated one look alike to a caller: both have no files. Saving prepares the
// folders first and gives up at the first step that fails.
fs::path semantic_dir(const fs::path& root) { return root / ".velna.nosync" / "semantic"; }
fs::path semantic_index_path(const fs::path& root) { return semantic_dir(root) / "index.json"; }

SemanticIndex default_semantic_index() {
  SemanticIndex index;
  index.version = kSemanticIndexVersion;
  index.model_id = std::string(kSemanticModelId);
  index.embedding_dim = 384;
  index.status = default_semantic_status();
  return index;
}

std::string default_semantic_status() { return "idle"; }

SemanticIndex load_semantic_index(const fs::path& root) {
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, kSemanticIndexRel)) return default_semantic_index();
  auto loaded = load_json_or_default<SemanticIndex>(*dir, kSemanticIndexRel, "semantic index");
  if (!loaded) return default_semantic_index();
  // Vectors of different models cannot be compared, so a foreign model id drops the whole record.
  // The stored embedding_dim is not checked here.
  if (loaded->version != kSemanticIndexVersion || loaded->model_id != kSemanticModelId) {
    log_info("velna_lib::semantic::persistence",
             fmt::format("Semantic index version/model mismatch (v{} / {}), will rebuild", loaded->version,
                         loaded->model_id));
    return default_semantic_index();
  }
  return std::move(*loaded);
}

Status save_semantic_index(const fs::path& root, const SemanticIndex& index) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto data = ensure_project_data_dir(*dir); !data) return data;
  if (auto made = make_folders(*dir, kSemanticDirRel, Links::None); !made) {
    return fail(fmt::format("Failed to create semantic dir: {}", made.error()));
  }
  // The record is turned into text in full before the write begins.
  return write_with_recovery(*dir, kSemanticIndexRel, serialize_semantic_index_pretty(index), WriteMode::Quick);
}

}  // namespace velna
