#pragma once
// The one state object of the process. Each part has its own lock (or is
// atomic); the record as a whole is never locked. Shared parts are
// reference-counted so that a background thread can keep its own handle.
//
// Lock rules: hold one part's lock at a time (the semantic stores are the one
// exception, taken in the order embeddings, chunk texts, index); copy the root
// path and release its lock before taking any other.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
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

// A change to the link graph of the project at `root`; true when the index
// changed (and needs a save).
using GraphChange = std::function<bool(GraphIndex& graph, const std::filesystem::path& root)>;

// The background graph rebuild asked for: the project root and generation.
struct GraphRebuildRequest {
  std::string root;
  std::uint64_t generation = 0;
};

// An index of a project that was closed before its last change was saved;
// or, when the project was closed while its stored index was still being
// read, the changes to apply to that index once read.
struct GraphClosingSave {
  std::string root;
  GraphIndex graph;
  std::uint64_t number = 0;  // its place in the order of saves
  std::vector<GraphChange> changes_to_stored;
  std::string checked_at;  // when `graph` was last compared with the disk
};

// The link graph's work off the command thread: reading the stored index of
// the project just opened, the changes made while the graph was busy, the
// save that follows changes, and the background rebuilds (at most one runs
// and one more may wait). Lock order: the graph lock first, then this one.
struct GraphJobs {
  std::mutex mutex;
  std::condition_variable changed;  // the load ended, a change, a save asked for now
  std::string root;                 // the project the graph belongs to ("" before any)
  std::atomic<std::uint64_t> epoch{0};  // moves whenever the whole index is replaced
  bool loading = false;                 // the stored index is being read; the graph is a placeholder
  // A one-shot process reads the stored index only when the graph is first
  // used (a command that never looks at it does not pay for the read).
  bool load_on_first_use = false;
  bool load_waiting = false;            // loading, but the read starts at the first use
  std::vector<GraphChange> queued;      // in order; applied under the graph lock
  // When every entry of the graph was last compared with the disk (UTC clock
  // text; "" not known): set with the graph lock held as well.
  std::string checked_at;
  bool dirty = false;                   // changed since last handed to a save
  bool save_now = false;                // a rebuild or a close: no waiting for quiet
  // Saves append to the index's log; the next write is whole instead (a
  // close, or the log folded in once changes have paused).
  bool whole_due = false;
  // The saver stays after its last save to fold the log in at idle (the
  // window); a front end that waits for its background work to end leaves
  // the log for the next open instead.
  bool fold_at_idle = false;
  std::chrono::steady_clock::time_point first_change, last_change;
  std::vector<GraphClosingSave> closing;
  bool saver_running = false;
  // The project whose index the saver is writing, taken from the graph or
  // from `closing`; none while it writes nothing.
  std::optional<std::string> writing;
  bool rebuild_running = false;
  std::optional<GraphRebuildRequest> rebuild_waiting;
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
  std::shared_ptr<GraphJobs> graph_jobs;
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
