// Starting, running and settling the semantic jobs.
#include "semantic/jobs.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "semantic/binary_stores.hpp"
#include "semantic/change_detection.hpp"
#include "semantic/full_rebuild.hpp"
#include "semantic/incremental_update.hpp"
#include "semantic/index_file.hpp"
#include "semantic/model_files.hpp"
#include "support/background.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kJobsTarget = "velna_lib::semantic";
constexpr std::string_view kCommandsTarget = "velna_lib::commands";
using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point start) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string quoted_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> quoted;
  for (const auto& p : paths) quoted.push_back("\"" + p + "\"");
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

Result<fs::path> root_of(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  return fs::path(*root);
}

// Starts the body on its own thread; a thread that cannot start, or an
// exception escaping the body, ends the job as failed.
void start_job(AppState& state, SemanticJobKind kind, std::function<void()> body) {
  auto guarded = [&state, kind, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      log_warn(kJobsTarget, fmt::format("Semantic job failed: {}", e.what()));
      settle_semantic_job(state, kind, SettleRule::Failure, fmt::format("Semantic job failed: {}", e.what()));
    } catch (...) {
      settle_semantic_job(state, kind, SettleRule::Failure, "Semantic job failed");
    }
  };
  if (auto st = background().spawn(std::move(guarded)); !st) {
    settle_semantic_job(state, kind, SettleRule::Failure, fmt::format("failed to spawn thread: {}", st.error()));
  }
}

// Replaces a shared store with what a job loaded, unless its project was
// closed meanwhile: closing moves the generation before it empties the
// stores, and the generation is compared here under the store's lock.
template <class T>
void swap_in_unless_closed(AppState& state, Guarded<T>& store, T value, std::uint64_t generation) {
  std::lock_guard lock(store.mutex);
  if (semantic_generation_unchanged(state, generation)) store.value = std::move(value);
}

// The full rebuild's own work and settling, also reached from a fast load
// whose stores turn out incomplete.
void full_rebuild_body(AppState& state, const fs::path& root, const fs::path& model_dir, std::uint64_t generation,
                       size_t rename_cursor, const SemanticEmitter& emit) {
  auto copy = copy_locked(*state.semantic_index);
  SemanticIndex working;
  if (!copy) {
    working = default_semantic_index();
  } else if (!copy->files.empty() && !chunks_file_matches(root, copy->total_chunks)) {
    log_info(kJobsTarget, fmt::format("Chunk text rebuild: chunks.bin missing or inconsistent for {} indexed files — "
                                      "forcing full rebuild",
                                      copy->files.size()));
    swap_in_unless_closed(state, *state.semantic_embeddings, load_embeddings(root, *copy), generation);
    working = default_semantic_index();
  } else {
    if (!copy->files.empty()) swap_in_unless_closed(state, *state.semantic_embeddings, load_embeddings(root, *copy), generation);
    auto texts = read_chunk_texts(root);
    if (!texts) {
      log_warn(kJobsTarget, fmt::format("Failed to load consolidated chunks: {}", texts.error()));
    } else if (*texts) {
      log_info(kJobsTarget, fmt::format("Loaded {} chunk texts from consolidated file", (*texts)->size()));
      swap_in_unless_closed(state, *state.semantic_chunk_texts, std::move(**texts), generation);
    }
    working = std::move(*copy);
  }
  remove_legacy_embeddings_dir(root);
  remove_legacy_chunks_dir(root);
  const Status result =
      run_full_semantic_rebuild(state, FullRebuildJob{root, model_dir, std::move(working), generation, rename_cursor, emit});
  if (!semantic_generation_unchanged(state, generation)) {
    log_info(kJobsTarget, fmt::format("Semantic rebuild: project changed, discarding results for {}", root.native()));
    settle_semantic_job(state, SemanticJobKind::FullRebuild, SettleRule::Discard);
  } else if (!result.ok() && result.error() == kSemanticJobStopped) {
    log_info(kJobsTarget, fmt::format("Semantic rebuild: stopped for shutdown in {}", root.native()));
    settle_semantic_job(state, SemanticJobKind::FullRebuild, SettleRule::Discard);
  } else if (result.ok()) {
    log_info(kJobsTarget, "Semantic index rebuild complete");
    settle_semantic_job(state, SemanticJobKind::FullRebuild, SettleRule::Success);
  } else {
    log_warn(kJobsTarget, fmt::format("Semantic index rebuild failed: {}", result.error()));
    settle_semantic_job(state, SemanticJobKind::FullRebuild, SettleRule::Failure, result.error());
  }
}

size_t rename_journal_start(AppState& state) {
  const bool running = with_lock(*state.semantic_status, [](SemanticIndexStatus& s) { return s.full_rebuild_running; });
  return with_lock(*state.semantic_renames, [&](std::vector<SemanticRename>& log) {
    if (!running) log.clear();
    return log.size();
  });
}

// True when every chunk the index lists has a vector and a text.
bool stores_cover_index(const SemanticIndex& index, const EmbeddingMap& vectors, const ChunkTextMap& texts) {
  for (const auto& [path, entry] : index.files) {
    for (const auto& c : entry.chunks) {
      if (!vectors.contains(c.id) || !texts.contains(c.id)) return false;
    }
  }
  return true;
}

}  // namespace

void spawn_semantic_full_rebuild(AppState& state, const fs::path& root, const fs::path& model_dir,
                                 SemanticEmitter emit) {
  const size_t cursor = rename_journal_start(state);
  const std::uint64_t generation = mark_semantic_job_start(state, SemanticJobKind::FullRebuild);
  start_job(state, SemanticJobKind::FullRebuild, [&state, root, model_dir, generation, cursor, emit = std::move(emit)] {
    full_rebuild_body(state, root, model_dir, generation, cursor, emit);
  });
}

void spawn_semantic_incremental_update(AppState& state, const fs::path& root, const fs::path& model_dir,
                                       std::vector<std::string> paths, SemanticEmitter emit) {
  log_info(kJobsTarget, fmt::format("Semantic incremental update requested for {} file(s): {}", paths.size(),
                                    quoted_paths(paths)));
  const std::uint64_t generation = mark_semantic_job_start(state, SemanticJobKind::Incremental, paths.size());
  start_job(state, SemanticJobKind::Incremental,
            [&state, job = IncrementalJob{root, model_dir, std::move(paths), generation, std::move(emit)}] {
              const Status result = run_incremental_semantic_update(state, job);
              if (!semantic_generation_unchanged(state, job.start_generation)) {
                log_info(kJobsTarget, "Semantic incremental update: project changed, discarding results");
                settle_semantic_job(state, SemanticJobKind::Incremental, SettleRule::Discard);
              } else if (result.ok()) {
                log_info(kJobsTarget,
                         fmt::format("Semantic incremental update complete for {} file(s)", job.paths.size()));
                settle_semantic_job(state, SemanticJobKind::Incremental, SettleRule::Success);
              } else {
                log_warn(kJobsTarget, fmt::format("Semantic incremental update failed: {}", result.error()));
                settle_semantic_job(state, SemanticJobKind::Incremental, SettleRule::Failure, result.error());
              }
            });
}

void spawn_semantic_fast_load(AppState& state, const fs::path& root, const fs::path& model_dir, SemanticEmitter emit) {
  const size_t cursor = rename_journal_start(state);
  const std::uint64_t generation = mark_semantic_job_start(state, SemanticJobKind::FastLoad);
  start_job(state, SemanticJobKind::FastLoad, [&state, root, model_dir, generation, cursor, emit = std::move(emit)] {
    const auto start = Clock::now();
    log_info(kJobsTarget, fmt::format("Semantic fast-load: loading existing embeddings + chunk text for {}", root.native()));
    const auto index = copy_locked(*state.semantic_index);
    EmbeddingMap vectors;
    if (index && !index->files.empty()) {
      vectors = load_embeddings(root, *index);
      log_info(kJobsTarget, fmt::format("Semantic fast-load: loaded {} embeddings in {}", vectors.size(), since(start)));
    }
    ChunkTextMap texts;
    auto read = read_chunk_texts(root);
    if (!read) {
      log_warn(kJobsTarget, fmt::format("Semantic fast-load: failed to load consolidated chunks: {}", read.error()));
    } else if (*read) {
      log_info(kJobsTarget, fmt::format("Semantic fast-load: loaded {} chunk texts", (*read)->size()));
      texts = std::move(**read);
    }
    // Stores that pass the header check can still lack what the index
    // lists (damaged records); answering Idle with missing vectors would
    // leave search silently empty, so the job turns into a full rebuild.
    if (index && !stores_cover_index(*index, vectors, texts) && semantic_generation_unchanged(state, generation)) {
      log_info(kJobsTarget, "Semantic fast-load: stored vectors or chunk texts incomplete — running full rebuild");
      update_job_status(state, generation, [](SemanticIndexStatus& s) { s.full_rebuild_running = true; });
      full_rebuild_body(state, root, model_dir, generation, cursor, emit);
      return;
    }
    if (index && !index->files.empty()) swap_in_unless_closed(state, *state.semantic_embeddings, std::move(vectors), generation);
    if (read.ok() && *read) swap_in_unless_closed(state, *state.semantic_chunk_texts, std::move(texts), generation);
    remove_legacy_embeddings_dir(root);
    remove_legacy_chunks_dir(root);
    if (!semantic_generation_unchanged(state, generation)) {
      log_info(kJobsTarget, "Semantic fast-load: project changed, discarding");
      settle_semantic_job(state, SemanticJobKind::FastLoad, SettleRule::Discard);
    } else {
      log_info(kJobsTarget, fmt::format("Semantic fast-load: complete in {}", since(start)));
      settle_semantic_job(state, SemanticJobKind::FastLoad, SettleRule::Success);
    }
  });
}

Status rebuild_semantic_index(AppState& state, const SemanticEmitter& emit) {
  auto root = root_of(state);
  if (!root) return root.failure();
  auto model_dir = semantic_model_dir();
  if (!model_dir) return model_dir.failure();
  if (!semantic_model_available()) return fail(std::string(kModelNotAvailableRebuild));
  SemanticIndex loaded = load_semantic_index(*root);
  set_locked(*state.semantic_index, std::optional<SemanticIndex>(loaded));
  if (loaded.files.empty()) {
    log_info(kCommandsTarget, "Semantic rebuild: empty index — running full rebuild");
  } else {
    const bool embeddings_ok = embeddings_file_matches(*root, loaded.embedding_dim, loaded.total_chunks);
    const bool chunks_ok = chunks_file_matches(*root, loaded.total_chunks);
    const size_t changes = detect_semantic_changes(*root, state).size();
    const size_t files = loaded.files.size();
    if (embeddings_ok && chunks_ok && changes == 0) {
      log_info(kCommandsTarget, fmt::format("Semantic rebuild: fast-path — index has {} files, no changes detected, "
                                            "embeddings+chunks valid",
                                            files));
      spawn_semantic_fast_load(state, *root, *model_dir, emit);
      return {};
    }
    if (!chunks_ok) {
      log_info(kCommandsTarget, fmt::format("Semantic rebuild: chunks.bin missing or inconsistent (expected {} chunks) "
                                            "— forcing full rebuild",
                                            loaded.total_chunks));
    }
    if (embeddings_ok) {
      log_info(kCommandsTarget, fmt::format("Semantic rebuild: index has {} files, {} change(s) detected — running "
                                            "full rebuild",
                                            files, changes));
    } else if (changes > 0) {
      log_info(kCommandsTarget, fmt::format("Semantic rebuild: index has {} files, {} change(s) detected and "
                                            "embeddings.bin missing/inconsistent — running full rebuild",
                                            files, changes));
    } else {
      log_info(kCommandsTarget, fmt::format("Semantic rebuild: index has {} files but embeddings.bin is missing or "
                                            "inconsistent — running full rebuild",
                                            files));
    }
  }
  spawn_semantic_full_rebuild(state, *root, *model_dir, emit);
  return {};
}

Status update_semantic_index(AppState& state, const std::vector<std::string>& changed, const SemanticEmitter& emit) {
  const bool rebuilding = with_lock(*state.semantic_status, [](SemanticIndexStatus& s) { return s.full_rebuild_running; });
  if (rebuilding) {
    with_lock(*state.semantic_hot_queue, [&](std::vector<std::string>& q) { q.insert(q.end(), changed.begin(), changed.end()); });
    with_lock(*state.semantic_status, [&](SemanticIndexStatus& s) { s.progress_total += changed.size(); });
    if (emit) emit("semantic-hot-enqueued", json::to_compact(changed));
    log_info(kCommandsTarget, fmt::format("Semantic: hot-queued {} file(s) into active rebuild: {}", changed.size(),
                                          quoted_paths(changed)));
    return {};
  }
  auto root = root_of(state);
  if (!root) return root.failure();
  auto model_dir = semantic_model_dir();
  if (!model_dir) return model_dir.failure();
  if (!semantic_model_available()) return fail(std::string(kModelNotAvailable));
  spawn_semantic_incremental_update(state, *root, *model_dir, changed, emit);
  return {};
}

Result<std::vector<std::string>> scan_semantic_changes(AppState& state) {
  auto root = root_of(state);
  if (!root) return root.failure();
  return detect_semantic_changes(*root, state);
}

void reset_semantic_state(AppState& state) {
  state.semantic_generation->fetch_add(1);
  set_locked(*state.semantic_index, std::optional<SemanticIndex>());
  set_locked(*state.semantic_embeddings, EmbeddingMap());
  set_locked(*state.semantic_chunk_texts, ChunkTextMap());
  set_locked(*state.semantic_status, SemanticIndexStatus{});
  set_locked(*state.semantic_hot_queue, std::vector<std::string>());
  set_locked(*state.semantic_renames, std::vector<SemanticRename>());
}

}  // namespace velna
