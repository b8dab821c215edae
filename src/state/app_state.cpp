/*
 * Creates the process state with its shared parts allocated, and ends background work before those
 * parts are destroyed.
 */
#include "state/app_state.hpp"

#include "graph/graph_store.hpp"
#include "support/background.hpp"

namespace velna {

AppState::~AppState() {
  background().stop_and_join();
  background().resume();
}

// The shared parts are pointers that start out null, so a new one must be allocated here before
// with_lock or copy_locked can use it. Parts held directly in AppState need no line.
std::unique_ptr<AppState> new_app_state() {
  auto s = std::make_unique<AppState>();
  s->graph_index = std::make_shared<Guarded<GraphIndex>>();
  // Set without the lock, since no other thread can reach the index yet.
  s->graph_index->value = default_graph_index();
  s->project_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->heartbeat_running = std::make_shared<std::atomic<bool>>(false);
  s->semantic_index = std::make_shared<Guarded<std::optional<SemanticIndex>>>();
  s->semantic_embeddings = std::make_shared<Guarded<EmbeddingMap>>();
  s->semantic_chunk_texts = std::make_shared<Guarded<ChunkTextMap>>();
  s->semantic_status = std::make_shared<Guarded<SemanticIndexStatus>>();
  s->semantic_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  s->semantic_hot_queue = std::make_shared<Guarded<std::vector<std::string>>>();
  s->graph_jobs = std::make_shared<GraphJobs>();
  s->semantic_renames = std::make_shared<Guarded<std::vector<SemanticRename>>>();
  return s;
}

}  // namespace velna
