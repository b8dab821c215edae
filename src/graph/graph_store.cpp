#include "graph/graph_store.hpp"

#include <filesystem>

#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"

namespace velna {

GraphIndex default_graph_index() {
  GraphIndex g;
  g.version = 1;
  return g;
}

GraphIndex load_graph_index(const std::string& root) {
  const auto path = std::filesystem::path(root) / ".velna.nosync" / "graph_index.json";
  if (!path_metadata_ok(path)) return default_graph_index();
  if (auto loaded = load_json_or_default<GraphIndex>(path, "graph index")) return std::move(*loaded);
  return default_graph_index();
}

}  // namespace velna
