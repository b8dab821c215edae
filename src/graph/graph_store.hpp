#pragma once
// The stored link graph: graph_index.json in the project data folder.
#include <string>

#include "records/graph_records.hpp"

namespace velna {

// The empty index a project starts with.
GraphIndex default_graph_index();
// The stored index of the project, or the empty one when it is missing or bad.
GraphIndex load_graph_index(const std::string& root);

}  // namespace velna
