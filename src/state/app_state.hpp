#pragma once
// The one state object of the process. Each part has its own lock (or is
// atomic); the record as a whole is never locked. Shared parts are
// reference-counted so that a background thread can keep its own handle.
//
// Lock rules: hold one part's lock at a time (the semantic stores are the one
// exception, taken in the order embeddings, chunk texts, index); copy the root
// path and release its lock before taking any other.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/graph_records.hpp"
#include "records/preferences_records.hpp"
#include "records/proposal_records.hpp"
#include "records/semantic_records.hpp"

namespace velna {

template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

// Runs f on the guarded value under its lock and returns what f returns.
template <class T, class F>
auto with_lock(Guarded<T>& g, F&& f) {
  std::lock_guard lock(g.mutex);
  return f(g.value);
}

template <class T>
T copy_locked(Guarded<T>& g) {
  std::lock_guard lock(g.mutex);
  return g.value;
}

template <class T, class U>
void set_locked(Guarded<T>& g, U&& value) {
  std::lock_guard lock(g.mutex);
  g.value = std::forward<U>(value);
}

using EmbeddingMap = std::unordered_map<std::string, std::vector<float>>;
using ChunkTextMap = std::unordered_map<std::string, std::string>;

// The background graph rebuild: at most one runs at a time and one more may
// wait, with the project root and generation it was asked for.
struct GraphRebuildRequest {
  std::string root;
  std::uint64_t generation = 0;
};
struct GraphRebuildQueue {
  bool running = false;
  std::optional<GraphRebuildRequest> waiting;
};

struct AppState {
  Shared<GraphIndex> graph_index;
  std::shared_ptr<std::atomic<std::uint64_t>> project_generation;
  std::shared_ptr<std::atomic<bool>> heartbeat_running;
  Shared<std::optional<SemanticIndex>> semantic_index;
  Shared<EmbeddingMap> semantic_embeddings;
  Shared<ChunkTextMap> semantic_chunk_texts;
  Shared<SemanticIndexStatus> semantic_status;
  std::shared_ptr<std::atomic<std::uint64_t>> semantic_generation;
  Shared<std::vector<std::string>> semantic_hot_queue;
  Shared<GraphRebuildQueue> graph_rebuild;
  // Renames of indexed files made while a full rebuild runs; the rebuild
  // applies them to its own record before it publishes.
  Shared<std::vector<SemanticRename>> semantic_renames;

  Guarded<std::optional<std::string>> root_path;
  Guarded<ProposalsState> proposals;
  Guarded<Preferences> preferences;
  Guarded<std::vector<std::string>> startup_stale_locks;
  Guarded<bool> is_obsidian_vault;

  // Stops and joins every background job first (they may still reach this
  // state), then takes jobs again for whatever the process does next.
  ~AppState();
};

// A new state with every part at its initial value. Reads no file.
std::unique_ptr<AppState> new_app_state();

// The open project's root, copied under its lock; none when no project is open.
inline std::optional<std::string> root_path_copy(AppState& state) { return copy_locked(state.root_path); }

}  // namespace velna
