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

// Starts the semantic jobs on background threads and settles them when they end. Opening a project
// loads its record and chooses between a full rebuild, an update of what differs and a plain load
// of the stores; later changes run as an incremental update, or join the hot queue while a rebuild
// is running. A job notes the generation before its thread starts and compares it again before it
// settles, so results for a project closed meanwhile are discarded. The index, the two maps, the
// status, the queue and the rename log are shared with other threads and are reached through their
// locks.
constexpr std::string_view kJobsTarget = "velna_lib::semantic";
constexpr std::string_view kCommandsTarget = "velna_lib::commands";
using Clock = std::chrono::steady_clock;

// The steady clock keeps the figure right when the system time is set during a job. Parts of a
// millisecond are cut off, so 1.9 ms reads "1ms".
std::string since(Clock::time_point start) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Made for log lines, not for parsing: a quote inside a path is not escaped. Two paths a.md and
// b.md give ["a.md", "b.md"], and no paths give [].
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
  // The state is held by reference and must outlive the thread. Whatever else the body needs it
  // must own through its captures, because the function that started the job may have returned
  // long before the body runs.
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
    // The body never ran in this case, so nothing else would settle the job that the caller has
    // already marked as started.
    settle_semantic_job(state, kind, SettleRule::Failure, fmt::format("failed to spawn thread: {}", st.error()));
  }
}

// Settles a full rebuild (or an update of a stored index) from its result.
void settle_full_rebuild(AppState& state, const fs::path& root, std::uint64_t generation, const Status& result) {
  // The generation is asked before the result, so that an error from a closed project is not
  // reported as a failure of the one now open.
  if (!semantic_generation_unchanged(state, generation)) {
    log_info(kJobsTarget, fmt::format("Semantic rebuild: project changed, discarding results for {}", root.native()));
    settle_semantic_job(state, SemanticJobKind::FullRebuild, SettleRule::Discard);
  } else if (result.ok()) {
    log_info(kJobsTarget, "Semantic index rebuild complete");
    settle_semantic_job(state, SemanticJobKind::FullRebuild, SettleRule::Success);
  } else {
    log_warn(kJobsTarget, fmt::format("Semantic index rebuild failed: {}", result.error()));
    settle_semantic_job(state, SemanticJobKind::FullRebuild, SettleRule::Failure, result.error());
  }
}

// What the two stores hold, whatever their headers say: a store written
// before index.json caught up still gives every record it has, and the
// run reuses an entry only when all its chunks are at hand.
struct StoredMaps {
  EmbeddingMap vectors;
  std::optional<ChunkTextMap> texts;  // none when chunks.bin is missing or unreadable
};

StoredMaps load_stored_maps(const fs::path& root, const SemanticIndex& index, std::string_view warn_prefix) {
  StoredMaps out;
  // An index without files lists no chunks that could need a vector, so the vectors are not read.
  // The texts are read either way.
  if (!index.files.empty()) out.vectors = load_embeddings(root, index);
  auto texts = read_chunk_texts(root);
  // Three outcomes are told apart: an error is logged, a missing file passes silently, and a map
  // is kept. The first two both leave the texts unset, so callers treat them alike.
  if (!texts) {
    log_warn(kJobsTarget, fmt::format("{}: {}", warn_prefix, texts.error()));
  } else if (*texts) {
    log_info(kJobsTarget, fmt::format("Loaded {} chunk texts from consolidated file", (*texts)->size()));
    out.texts = std::move(**texts);
  }
  return out;
}

// The keys of the index whose chunks lack a vector or a text, in the
// index's order.
std::vector<std::string> files_missing_chunks(const SemanticIndex& index, const EmbeddingMap& vectors,
                                              const ChunkTextMap& texts) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : index.files) {
    for (const auto& c : entry.chunks) {
      // One gap is enough: with chunks c1 and c2, both vectors stored but only the text of c1, the
      // file is listed because of c2. The break keeps it from being listed twice, and an entry
      // without chunks is never listed.
      if (!vectors.contains(c.id) || !texts.contains(c.id)) {
        out.push_back(path);
        break;
      }
    }
  }
  return out;
}

// The full rebuild's own work and settling: the stores are loaded into the
// shared maps and every file of the project is looked at, reusing the
// stored entries whose content is unchanged (an indexing that was cut short
// goes on from what it stored).
void full_rebuild_body(AppState& state, const fs::path& root, const fs::path& model_dir, std::uint64_t generation,
                       size_t rename_cursor, const SemanticEmitter& emit) {
  // The run works on a copy, so the index lock is not held through the long work that follows.
  auto copy = copy_locked(*state.semantic_index);
  SemanticIndex working = copy ? std::move(*copy) : default_semantic_index();
  if (!working.files.empty()) {
    StoredMaps stored = load_stored_maps(root, working, "Failed to load consolidated chunks");
    set_locked(*state.semantic_embeddings, std::move(stored.vectors));
    // When no texts could be read, the shared map is left as it is.
    if (stored.texts) set_locked(*state.semantic_chunk_texts, std::move(*stored.texts));
  }
  remove_legacy_embeddings_dir(root);
  remove_legacy_chunks_dir(root);
  const Status result =
      run_full_semantic_rebuild(state, FullRebuildJob{root, model_dir, std::move(working), generation, rename_cursor, emit});
  settle_full_rebuild(state, root, generation, result);
}

// Brings a stored index up to date: the loaded maps go into the shared
// state, then the changed paths and every file whose chunks the stores lack
// run through the full rebuild's work in its listed form. Settles as a full
// rebuild.
void update_stored_index_body(AppState& state, const fs::path& root, const fs::path& model_dir,
                              std::uint64_t generation, size_t rename_cursor, SemanticIndex index, StoredMaps stored,
                              std::vector<std::string> changed, const SemanticEmitter& emit) {
  // Takes the place of an absent text map, so that every file with at least one chunk counts as
  // incomplete.
  const ChunkTextMap no_texts;
  // This has to come before the maps are moved into the shared state below; looking into
  // moved-from maps could list files that lack nothing.
  auto missing = files_missing_chunks(index, stored.vectors, stored.texts ? *stored.texts : no_texts);
  if (!missing.empty()) {
    log_info(kJobsTarget, fmt::format("Semantic open: {} indexed file(s) lack stored vectors or chunk texts",
                                      missing.size()));
  }
  // The changed paths come first. A file that both changed and lacks chunks then stands in the
  // list twice, as repeats are not removed here.
  changed.insert(changed.end(), missing.begin(), missing.end());
  // Closing a project raises the generation and empties these maps, and the old project's data
  // must not fill them again. The run below still goes ahead, and its settling discards the
  // result.
  if (semantic_generation_unchanged(state, generation)) {
    set_locked(*state.semantic_embeddings, std::move(stored.vectors));
    if (stored.texts) set_locked(*state.semantic_chunk_texts, std::move(*stored.texts));
  }
  remove_legacy_embeddings_dir(root);
  remove_legacy_chunks_dir(root);
  FullRebuildJob job{root, model_dir, std::move(index), generation, rename_cursor, emit};
  job.only = std::move(changed);
  const Status result = run_full_semantic_rebuild(state, std::move(job));
  settle_full_rebuild(state, root, generation, result);
}

// Gives the position in the rename log from which a new job has to look. With no rebuild running
// the log is cleared and the answer is 0. With one running, its own position must stay valid, so a
// log of three renames is kept and the new job starts at 3.
size_t rename_journal_start(AppState& state) {
  const bool running = with_lock(*state.semantic_status, [](SemanticIndexStatus& s) { return s.full_rebuild_running; });
  return with_lock(*state.semantic_renames, [&](std::vector<SemanticRename>& log) {
    if (!running) log.clear();
    return log.size();
  });
}

}  // namespace

void spawn_semantic_full_rebuild(AppState& state, const fs::path& root, const fs::path& model_dir,
                                 SemanticEmitter emit) {
  // The position is taken before this job is marked as started, so the running flag it depends on
  // speaks of an earlier rebuild and not of this one. Both values are taken on the caller's
  // thread, so a rename or a project change that comes before the new thread gets going is still
  // noticed.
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
  // The count is read here because the next statement moves the paths into the job.
  const std::uint64_t generation = mark_semantic_job_start(state, SemanticJobKind::Incremental, paths.size());
  start_job(state, SemanticJobKind::Incremental,
            [&state, job = IncrementalJob{root, model_dir, std::move(paths), generation, std::move(emit)}] {
              const Status result = run_incremental_semantic_update(state, job);
              // A successful result cannot tell this case apart, since an update whose project
              // closed also returns success. The generation therefore decides first.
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

// Runs as a full rebuild although it looks only at what differs; files that change while the
// rebuild flag is set are then queued by update_semantic_index instead of starting an update
// beside it. Without a list of changes, the job scans for them itself.
void spawn_semantic_update_on_open(AppState& state, const fs::path& root, const fs::path& model_dir,
                                   std::optional<std::vector<std::string>> changed, SemanticEmitter emit) {
  const size_t cursor = rename_journal_start(state);
  const std::uint64_t generation = mark_semantic_job_start(state, SemanticJobKind::FullRebuild);
  start_job(state, SemanticJobKind::FullRebuild,
            [&state, root, model_dir, generation, cursor, changed = std::move(changed), emit = std::move(emit)] {
              const auto start = Clock::now();
              auto index = copy_locked(*state.semantic_index);
              if (!index) index = default_semantic_index();
              StoredMaps stored = load_stored_maps(root, *index, "Semantic open: failed to load consolidated chunks");
              log_info(kJobsTarget, fmt::format("Semantic open: loaded {} stored embeddings in {}", stored.vectors.size(),
                                                since(start)));
              // The scan is given only the root and the shared state, not the local index and maps
              // moved in the same call, so the order in which the arguments are evaluated does not
              // matter.
              update_stored_index_body(state, root, model_dir, generation, cursor, std::move(*index), std::move(stored),
                                       changed ? *changed : detect_semantic_changes(root, state), emit);
            });
}

// Serves an index that needs no new work: it fills the shared maps from the stores and embeds
// nothing. Only when a listed chunk turns out to lack its vector or text does the same job carry
// on as an update.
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
    std::optional<ChunkTextMap> texts;
    auto read = read_chunk_texts(root);
    if (!read) {
      log_warn(kJobsTarget, fmt::format("Semantic fast-load: failed to load consolidated chunks: {}", read.error()));
    } else if (*read) {
      log_info(kJobsTarget, fmt::format("Semantic fast-load: loaded {} chunk texts", (*read)->size()));
      texts = std::move(**read);
    }
    // Stores that pass the header check can still lack what the index
    // lists (damaged records); answering Idle with missing vectors would
    // leave search silently empty, so the files they lack are indexed again.
    const ChunkTextMap no_texts;
    if (index && semantic_generation_unchanged(state, generation) &&
        !files_missing_chunks(*index, vectors, texts ? *texts : no_texts).empty()) {
      log_info(kJobsTarget, "Semantic fast-load: stored vectors or chunk texts incomplete — indexing what they lack");
      // From here on this is a rebuild for everyone else: update_semantic_index reads this flag
      // and sends new changes to the hot queue. The job also settles as a full rebuild, although
      // it started as a fast load.
      with_lock(*state.semantic_status, [](SemanticIndexStatus& s) { s.full_rebuild_running = true; });
      // The list of changes is empty, so only the files found to lack chunks are run.
      update_stored_index_body(state, root, model_dir, generation, cursor, *index,
                               StoredMaps{std::move(vectors), std::move(texts)}, {}, emit);
      // The update has already settled the job; going on would settle it a second time as a fast
      // load.
      return;
    }
    if (semantic_generation_unchanged(state, generation)) {
      // Vectors were read only for an index that lists files; otherwise the local map is empty and
      // must not replace the shared one.
      if (index && !index->files.empty()) set_locked(*state.semantic_embeddings, std::move(vectors));
      if (texts) set_locked(*state.semantic_chunk_texts, std::move(*texts));
    }
    remove_legacy_embeddings_dir(root);
    remove_legacy_chunks_dir(root);
    // Asked again because the project may have closed since the maps were filled, while the old
    // folders were being removed.
    if (!semantic_generation_unchanged(state, generation)) {
      log_info(kJobsTarget, "Semantic fast-load: project changed, discarding");
      settle_semantic_job(state, SemanticJobKind::FastLoad, SettleRule::Discard);
    } else {
      log_info(kJobsTarget, fmt::format("Semantic fast-load: complete in {}", since(start)));
      settle_semantic_job(state, SemanticJobKind::FastLoad, SettleRule::Success);
    }
  });
}

void open_semantic_index(AppState& state, const fs::path& root, const fs::path& model_dir, const SemanticEmitter& emit) {
  SemanticIndex loaded = load_semantic_index(root);
  // The record goes into the shared state before anything else, because the change scan and the
  // jobs started below take the index from there. It is copied, as its counts are still needed
  // here.
  set_locked(*state.semantic_index, std::optional<SemanticIndex>(loaded));
  // This also catches a record that was turned down while loading: one of version 2, say, comes
  // back as the default without files and is rebuilt from nothing.
  if (loaded.files.empty()) {
    log_info(kCommandsTarget, "Semantic rebuild: empty index — running full rebuild");
    spawn_semantic_full_rebuild(state, root, model_dir, emit);
    return;
  }
  // Both stores are checked against the record's own chunk count, and both results are kept so
  // that the log can name the one that lags.
  const bool embeddings_ok = embeddings_file_matches(root, loaded.embedding_dim, loaded.total_chunks);
  const bool chunks_ok = chunks_file_matches(root, loaded.total_chunks);
  const size_t files = loaded.files.size();
  // A stored index that is behind (files changed while the project was
  // closed, or stores that lag behind index.json after an indexing was cut
  // short) is loaded and brought up to date: only what differs is read and
  // embedded, never the whole project again.
  if (!chunks_ok || !embeddings_ok) {
    // The change scan then runs on the job's thread: after an indexing was
    // cut short it may read many new files.
    log_info(kCommandsTarget, fmt::format("Semantic rebuild: index has {} files, stores behind index.json (expected {} "
                                          "chunks; embeddings.bin {}, chunks.bin {}) — loading what they hold and "
                                          "updating what differs",
                                          files, loaded.total_chunks, embeddings_ok ? "consistent" : "missing/inconsistent",
                                          chunks_ok ? "consistent" : "missing/inconsistent"));
    spawn_semantic_update_on_open(state, root, model_dir, std::nullopt, emit);
    return;
  }
  // Here the scan runs on the caller's thread, since its outcome decides which job to start.
  auto changes = detect_semantic_changes(root, state);
  if (changes.empty()) {
    log_info(kCommandsTarget, fmt::format("Semantic rebuild: fast-path — index has {} files, no changes detected, "
                                          "embeddings+chunks valid",
                                          files));
    spawn_semantic_fast_load(state, root, model_dir, emit);
    return;
  }
  log_info(kCommandsTarget, fmt::format("Semantic rebuild: index has {} files, {} change(s) detected — loading the "
                                        "stored index and updating what differs",
                                        files, changes.size()));
  spawn_semantic_update_on_open(state, root, model_dir, std::move(changes), emit);
}

// The root, the model folder and the model files are checked in that order, and nothing is started
// or altered if one is missing. Success means only that the work was begun; a later failure of the
// job shows in the status, not here.
Status rebuild_semantic_index(AppState& state, const SemanticEmitter& emit) {
  auto root = root_of(state);
  if (!root) return root.failure();
  auto model_dir = semantic_model_dir();
  if (!model_dir) return model_dir.failure();
  if (!semantic_model_available()) return fail(std::string(kModelNotAvailableRebuild));
  open_semantic_index(state, *root, *model_dir, emit);
  return {};
}

Status update_semantic_index(AppState& state, const std::vector<std::string>& changed, const SemanticEmitter& emit) {
  const bool rebuilding = with_lock(*state.semantic_status, [](SemanticIndexStatus& s) { return s.full_rebuild_running; });
  if (rebuilding) {
    // The paths are added at the end as they come, and a file already waiting is added again.
    with_lock(*state.semantic_hot_queue, [&](std::vector<std::string>& q) { q.insert(q.end(), changed.begin(), changed.end()); });
    // The total grows with the queue so that progress takes in the added files: 40 becomes 43 for
    // three of them.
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

// Only reports what differs, on the caller's thread; it starts no job and queues nothing.
Result<std::vector<std::string>> scan_semantic_changes(AppState& state) {
  auto root = root_of(state);
  if (!root) return root.failure();
  return detect_semantic_changes(*root, state);
}

void reset_semantic_state(AppState& state) {
  // The generation has to rise before the maps are emptied. In the other order, a job ending in
  // between would still find its generation current and put the closed project's vectors and texts
  // back.
  state.semantic_generation->fetch_add(1);
  set_locked(*state.semantic_index, std::optional<SemanticIndex>());
  set_locked(*state.semantic_embeddings, EmbeddingMap());
  set_locked(*state.semantic_chunk_texts, ChunkTextMap());
  set_locked(*state.semantic_status, SemanticIndexStatus{});
  // Paths still waiting belong to the closed project and would mean nothing, or another file,
  // under the next root.
  set_locked(*state.semantic_hot_queue, std::vector<std::string>());
  set_locked(*state.semantic_renames, std::vector<SemanticRename>());
}

}  // namespace velna
