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
  const fs::path path = semantic_index_path(root);
  if (!path_metadata_ok(path)) return default_semantic_index();
  auto loaded = load_json_or_default<SemanticIndex>(path, "semantic index");
  if (!loaded) return default_semantic_index();
  if (loaded->version != kSemanticIndexVersion || loaded->model_id != kSemanticModelId) {
    log_info("velna_lib::semantic::persistence",
             fmt::format("Semantic index version/model mismatch (v{} / {}), will rebuild", loaded->version,
                         loaded->model_id));
    return default_semantic_index();
  }
  return std::move(*loaded);
}

Status save_semantic_index(const fs::path& root, const SemanticIndex& index) {
  if (auto dir = ensure_project_data_dir(root); !dir) return dir.failure();
  std::error_code ec;
  fs::create_directories(semantic_dir(root), ec);
  if (ec) return fail(fmt::format("Failed to create semantic dir: {}", os_error_text(ec)));
  return write_with_recovery(semantic_index_path(root), serialize_semantic_index_pretty(index), WriteMode::Quick);
}

}  // namespace velna
