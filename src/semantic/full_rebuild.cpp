// Discovery, the hot-queue drain and the full rebuild run.
#include "semantic/full_rebuild.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "file_types/file_kind.hpp"
#include "platform/file_read.hpp"
#include "semantic/binary_stores.hpp"
#include "semantic/index_file.hpp"
#include "semantic/index_work.hpp"
#include "semantic/rename_upkeep.hpp"
#include "state/walkers.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::string elapsed_text(Clock::duration d) {
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{}µs", ns / 1e3);
  return fmt::format("{}ns", ns);
}

std::string_view document_label(SemanticFileKind kind) { return kind == SemanticFileKind::Pdf ? "PDF" : "DOCX"; }

// The rebuild's private state until it publishes.
struct Working {
  SemanticIndex index;
  EmbeddingMap vectors;
  ChunkTextMap texts;
  std::unordered_set<std::string> processed;
  // The keys put or dropped since the last publish: each publish hands the
  // shared index only these, so its cost follows the file, not the project.
  std::unordered_set<std::string> touched;
  // The shared index does not follow `index` key for key (before the first
  // publish, and after renames were caught up): the next publish copies it whole.
  bool publish_whole = true;
  // The chunk ids that the index.json on disk lists (the one the run found,
  // then each checkpoint's).
  std::unordered_set<std::string> ids_on_disk;
  std::uint64_t reused = 0, reembedded = 0, skipped = 0;
};

std::unordered_set<std::string> listed_chunk_ids(const SemanticIndex& index) {
  std::unordered_set<std::string> ids;
  for (const auto& [key, entry] : index.files) {
    for (const auto& c : entry.chunks) ids.insert(c.id);
  }
  return ids;
}

// Both binary stores, each failure logged.
Status write_stores(const fs::path& root, const Working& w) {
  if (auto st = write_embeddings_file(root, w.vectors, w.index.embedding_dim); !st) {
    log_warn(kSemanticLog, fmt::format("Failed to save consolidated embeddings: {}", st.error()));
    return st;
  }
  if (auto st = write_chunk_texts(root, w.texts); !st) {
    log_warn(kSemanticLog, fmt::format("Failed to save consolidated chunks: {}", st.error()));
    return st;
  }
  return {};
}

// Writes what the run has done so far, both stores first and index.json
// last: the index on disk never lists a chunk the stores on disk lack (the
// stores only grow until the run ends), so a run cut short at any moment
// leaves stores and an index that agree, and the next open goes on from
// them. A failure is only logged; the next checkpoint or the end tries again.
void save_checkpoint(const fs::path& root, Working& w) {
  if (!write_stores(root, w)) return;
  if (auto st = save_semantic_index(root, w.index); !st) {
    log_warn(kSemanticLog, fmt::format("Failed to save semantic index: {}", st.error()));
    return;
  }
  w.ids_on_disk = listed_chunk_ids(w.index);
}

// The end of a run on disk: the stores keep only what the index lists, and
// index.json follows them. When the index on disk still lists chunks that
// go (files changed or deleted since it was written), the stores are first
// written with everything, then the index, then the stores without what
// goes: at no moment does index.json name a chunk the stores lack. A
// failure to write the last form only leaves records nothing lists, which
// the next open drops.
Status save_final(const fs::path& root, Working& w) {
  std::unordered_set<std::string> kept = listed_chunk_ids(w.index);
  const bool drops_listed = std::any_of(w.ids_on_disk.begin(), w.ids_on_disk.end(), [&](const std::string& id) {
    return !kept.contains(id) && (w.vectors.contains(id) || w.texts.contains(id));
  });
  if (drops_listed) {
    if (auto st = write_stores(root, w); !st) return st;
  }
  std::erase_if(w.vectors, [&](const auto& kv) { return !kept.contains(kv.first); });
  std::erase_if(w.texts, [&](const auto& kv) { return !kept.contains(kv.first); });
  if (!drops_listed) {
    if (auto st = write_stores(root, w); !st) return st;
  }
  if (auto st = save_semantic_index(root, w.index); !st) return st;
  w.ids_on_disk = std::move(kept);
  if (drops_listed) (void)write_stores(root, w);
  return {};
}

// Renames made since the job started: the existing and working records, the
// waiting work items and the handled paths follow them, so the publish
// never brings an old key back.
void catch_up_renames(AppState& state, FullRebuildJob& job, Working& w, std::vector<IndexWorkItem>& work) {
  const auto moves = with_lock(*state.semantic_renames, [&](std::vector<SemanticRename>& log) {
    std::vector<SemanticRename> out;
    if (job.rename_cursor < log.size()) out.assign(log.begin() + static_cast<std::ptrdiff_t>(job.rename_cursor), log.end());
    job.rename_cursor = log.size();
    return out;
  });
  if (moves.empty()) return;
  w.publish_whole = true;
  const std::string now = semantic_now();
  for (const auto& move : moves) {
    apply_semantic_rename(job.existing.files, move, now);
    apply_semantic_rename(w.index.files, move, now);
    for (auto& item : work) {
      if (auto key = renamed_key(move, item.path)) item.path = *key;
    }
    std::vector<std::string> moved;
    for (const auto& p : w.processed) {
      if (renamed_key(move, p)) moved.push_back(p);
    }
    for (const auto& p : moved) {
      w.processed.erase(p);
      w.processed.insert(*renamed_key(move, p));
    }
  }
}

// How many files are embedded at once, each on a thread of its own. The
// runtime's pool is shared by all runs: two side by side keep its threads
// busier than one (a chunk of a note is too short to spread well over
// them), while more would take the cores the rest of the application needs.
constexpr size_t kEmbeddingLanes = 2;

// A file whose chunks are being embedded ahead of the run's position.
struct EmbeddingAhead {
  size_t position;  // in the work list
  std::future<EmbeddedFile> embedded;
};

// The run's embedding threads, kept for the whole run: the runtime keeps
// working buffers per thread, which a thread per file would make anew each
// time. Each thread takes the next queued file. The destructor lets the
// queued files run out (they stop early once the job is told to stop) and
// joins the threads.
class EmbeddingThreads {
 public:
  // Throws std::system_error when a thread cannot be started (those started are joined).
  explicit EmbeddingThreads(size_t count) {
    try {
      for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
    } catch (...) {
      close();
      throw;
    }
  }
  ~EmbeddingThreads() { close(); }
  std::future<EmbeddedFile> queue(std::function<EmbeddedFile()> work) {
    std::packaged_task<EmbeddedFile()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result;
  }

 private:
  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void serve() {
    for (;;) {
      std::packaged_task<EmbeddedFile()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<EmbeddedFile()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Ids drawn on an embedding thread are checked here, on the run's thread:
// one that is taken is drawn again, and its vector and text follow it.
void claim_unique_ids(EmbeddedFile& e, const std::function<bool(const std::string&)>& taken) {
  for (auto& c : e.chunks) {
    if (!taken(c.id)) continue;
    std::string id = new_chunk_id();
    while (taken(id) || e.texts.contains(id)) id = new_chunk_id();
    if (auto v = e.vectors.extract(c.id)) {
      v.key() = id;
      e.vectors.insert(std::move(v));
    }
    if (auto t = e.texts.extract(c.id)) {
      t.key() = id;
      e.texts.insert(std::move(t));
    }
    c.id = id;
  }
}

// Puts the entry under the key, keeping total_chunks right when it replaces one.
void put_entry(Working& w, const std::string& key, FileSemanticEntry entry) {
  SemanticIndex& index = w.index;
  if (const auto old = index.files.find(key); old != index.files.end()) {
    index.total_chunks -= std::min<std::uint64_t>(index.total_chunks, old->second.chunks.size());
  }
  index.total_chunks += entry.chunks.size();
  index.files.insert_or_assign(key, std::move(entry));
  w.touched.insert(key);
}

void drop_entry(Working& w, const std::string& key) {
  SemanticIndex& index = w.index;
  if (const auto old = index.files.find(key); old != index.files.end()) {
    index.total_chunks -= std::min<std::uint64_t>(index.total_chunks, old->second.chunks.size());
    index.files.erase(old);
    w.touched.insert(key);
  }
}

// Brings the shared index level with the run's: whole the first time and
// after renames, else only the keys touched since the last publish. Expects
// the index lock held.
void publish_index(Working& w, std::optional<SemanticIndex>& shared) {
  if (w.publish_whole || !shared) {
    shared = w.index;
  } else {
    for (const auto& key : w.touched) {
      if (const auto it = w.index.files.find(key); it != w.index.files.end()) {
        shared->files.insert_or_assign(key, it->second);
      } else {
        shared->files.erase(key);
      }
    }
    shared->version = w.index.version;
    shared->model_id = w.index.model_id;
    shared->embedding_dim = w.index.embedding_dim;
    shared->updated_at = w.index.updated_at;
    shared->total_chunks = w.index.total_chunks;
    shared->status = w.index.status;
  }
  w.publish_whole = false;
  w.touched.clear();
}

// The work items of the listed paths, each key once; the keys that are gone,
// outside the project or without indexable text go to `dropped`.
std::vector<IndexWorkItem> read_listed_files(const fs::path& root, const std::vector<std::string>& paths,
                                             std::vector<std::string>& dropped) {
  std::vector<IndexWorkItem> work;
  std::unordered_set<std::string> seen;
  for (const auto& path : paths) {
    const std::string key = relative_index_path(root, path);
    if (!seen.insert(key).second) continue;
    if (auto item = read_work_item(root, key)) {
      work.push_back(std::move(*item));
    } else {
      dropped.push_back(key);
    }
  }
  return work;
}

void set_progress(AppState& state, std::uint64_t generation, std::uint64_t current) {
  update_job_status(state, generation, [&](SemanticIndexStatus& s) { s.progress_current = current; });
}

}  // namespace

std::vector<IndexWorkItem> discover_indexable_files(const fs::path& root) {
  std::vector<IndexWorkItem> work;
  size_t markdown = 0, text = 0;
  for (const auto& path : walk_project_files(root, root)) {
    const auto kind = semantic_kind_for_path(path);
    if (kind != SemanticFileKind::Markdown && kind != SemanticFileKind::Text) continue;
    const std::string read_at = semantic_now();
    auto read = read_indexable_text(root, path, *kind);
    if (!read.text) continue;
    (*kind == SemanticFileKind::Markdown ? markdown : text) += 1;
    work.push_back(IndexWorkItem{path, *kind, std::move(*read.text), read_at});
  }
  const size_t before = work.size();
  for (const auto& [key, kind] : walk_document_files(root)) {
    const std::string read_at = semantic_now();
    auto read = read_indexable_text(root, key, kind);
    if (read.text) {
      work.push_back(IndexWorkItem{key, kind, std::move(*read.text), read_at});
    } else if (read.miss == TextMiss::NoCachedText) {
      log_warn(kSemanticLog, fmt::format("Semantic discover: {} {} has no cached text, skipping — text extraction may "
                                       "not have completed",
                                       document_label(kind), key));
    } else {
      log_debug(kSemanticLog, kind == SemanticFileKind::Pdf
                                ? fmt::format("Semantic discover: PDF {} has empty cached text (image-based?), skipping", key)
                                : fmt::format("Semantic discover: DOCX {} has empty cached text, skipping", key));
    }
  }
  log_info(kSemanticLog, fmt::format("Semantic discover: {} markdown, {} text, {} PDF/DOCX with cached text, {} total "
                                   "indexable files",
                                   markdown, text, work.size() - before, work.size()));
  return work;
}

std::optional<IndexWorkItem> read_work_item(const fs::path& root, const std::string& key) {
  // Only files of this project are read, whatever path was given.
  if (!key_inside_project(root, key) || !path_metadata_ok(root / key)) return std::nullopt;
  const auto kind = semantic_kind_for_path(key);
  const std::string read_at = semantic_now();
  auto text = kind ? read_indexable_text(root, key, *kind) : IndexableText{};
  if (!text.text) {
    log_warn(kSemanticLog, fmt::format("Semantic: no indexable content for {} (cached text may not be available yet)", key));
    return std::nullopt;
  }
  return IndexWorkItem{key, *kind, std::move(*text.text), read_at};
}

std::vector<std::string> drain_hot_queue(const fs::path& root, AppState& state, std::uint64_t start_generation,
                                         std::vector<IndexWorkItem>& work,
                                         const std::unordered_set<std::string>& processed) {
  const auto queued = with_lock(*state.semantic_hot_queue, [](std::vector<std::string>& q) { return std::exchange(q, {}); });
  if (queued.empty()) return {};
  std::vector<std::string> dropped;
  size_t added = 0;
  for (const auto& path : queued) {
    const std::string key = relative_index_path(root, path);
    if (processed.contains(key)) {
      dropped.push_back(key);
      continue;
    }
    bool waiting = false;
    for (const auto& item : work) waiting = waiting || item.path == key;
    if (waiting) continue;
    auto item = read_work_item(root, key);
    if (!item) {
      dropped.push_back(key);
      continue;
    }
    work.push_back(std::move(*item));
    ++added;
  }
  if (added > 0 || !dropped.empty()) {
    update_job_status(state, start_generation, [&](SemanticIndexStatus& s) {
      s.progress_total = work.size();
      s.progress_current = std::min<std::uint64_t>(s.progress_current, s.progress_total);
    });
    if (added > 0) log_info(kSemanticLog, fmt::format("Semantic hot queue: added {} file(s), new total {}", added, work.size()));
    if (!dropped.empty()) {
      log_info(kSemanticLog, fmt::format("Semantic hot queue: dropped {} stale path(s), adjusted total to {}",
                                       dropped.size(), work.size()));
    }
  }
  return dropped;
}

Status run_full_semantic_rebuild(AppState& state, FullRebuildJob job) {
  const auto started = Clock::now();
  auto embedder = shared_embedder(job.model_dir);
  if (!embedder) return embedder.failure();
  const OnnxEmbedder& model = **embedder;

  // Vectors of another width cannot be kept next to the model's.
  if (job.only && job.existing.embedding_dim != model.dim) {
    log_info(kSemanticLog, fmt::format("Semantic rebuild: stored width {} != model width {}, indexing every file",
                                     job.existing.embedding_dim, model.dim));
    job.only.reset();
    job.existing = default_semantic_index();
  }
  std::vector<std::string> listed_dropped;
  std::vector<IndexWorkItem> work =
      job.only ? read_listed_files(job.root, *job.only, listed_dropped) : discover_indexable_files(job.root);
  if (job.emit) {
    std::vector<std::string> paths;
    for (const auto& item : work) paths.push_back(item.path);
    job.emit("semantic-scan-paths", json::to_compact(paths));
  }
  update_job_status(state, job.start_generation, [&](SemanticIndexStatus& s) { s.progress_total = work.size(); });
  log_info(kSemanticLog, fmt::format("Semantic full rebuild: existing index has {} file(s), discovered {} file(s) on disk",
                                   job.existing.files.size(), work.size()));

  Working w;
  w.index = job.only ? job.existing : default_semantic_index();
  for (const auto& key : listed_dropped) drop_entry(w, key);
  w.index.model_id = model.model_id;
  w.index.embedding_dim = model.dim;
  w.index.updated_at = semantic_now();
  w.index.status = "indexing";
  w.vectors = copy_locked(*state.semantic_embeddings);
  w.texts = copy_locked(*state.semantic_chunk_texts);
  w.ids_on_disk = listed_chunk_ids(job.existing);
  auto last_checkpoint = Clock::now();
  // A new chunk takes no id the stores hold or the existing index lists
  // (an entry whose vectors were lost must never find another file's there).
  const std::unordered_set<std::string> existing_ids = listed_chunk_ids(job.existing);
  auto id_taken = [&](const std::string& id) {
    return w.texts.contains(id) || w.vectors.contains(id) || existing_ids.contains(id);
  };
  auto stopped = [&] { return semantic_job_stop(state, job.start_generation); };
  auto stop_text = [](JobStop why) {
    return std::string(why == JobStop::ProjectClosed ? kProjectChangedDuringRebuild : kSemanticJobStopped);
  };
  // Reused only with every vector and text at hand: stores that lost
  // records must not leave the file unsearchable.
  auto reusable = [&](const IndexWorkItem& item, const std::string& hash) {
    const auto old = job.existing.files.find(item.path);
    return old != job.existing.files.end() && old->second.content_hash == hash &&
           std::all_of(old->second.chunks.begin(), old->second.chunks.end(),
                       [&](const ChunkMetadata& c) { return w.vectors.contains(c.id) && w.texts.contains(c.id); });
  };
  // Starts embedding the next files that need it, up to the number of lanes.
  // Whether a file needs it cannot change before the run reaches it: the
  // stores only grow meanwhile. The threads read nothing of the run's.
  std::optional<EmbeddingThreads> threads;
  try {
    threads.emplace(kEmbeddingLanes);
  } catch (const std::system_error& e) {
    // No threads to be had: each file is embedded when the run reaches it.
    log_warn(kSemanticLog, fmt::format("Semantic rebuild: cannot embed ahead: {}", e.what()));
  }
  // Declared after the threads: its results are dropped before they are joined.
  std::deque<EmbeddingAhead> ahead;
  size_t next_ahead = 0;
  const auto stop_embedding = [&state, generation = job.start_generation] {
    return semantic_job_stop(state, generation) != JobStop::None;
  };
  auto embed_ahead = [&] {
    for (; threads && ahead.size() < kEmbeddingLanes && next_ahead < work.size(); ++next_ahead) {
      const IndexWorkItem& next = work[next_ahead];
      if (reusable(next, compute_content_hash(next.text))) continue;
      auto chunks = std::make_shared<std::vector<TextChunk>>(chunk_for_kind(next.kind, next.text, next.path));
      if (chunks->empty()) continue;
      ahead.push_back({next_ahead, threads->queue([&model, chunks, key = next.path, stop_embedding] {
                         return embed_file_chunks(model, std::move(*chunks), key, ChunkProgressLog::FullRebuild,
                                                  [](const std::string&) { return false; }, stop_embedding);
                       })});
    }
  };

  for (size_t position = 0; position < work.size();) {
    if (const JobStop why = stopped(); why != JobStop::None) return fail(stop_text(why));
    catch_up_renames(state, job, w, work);
    // What was embedded ahead for files passed over (deleted meanwhile) goes.
    while (!ahead.empty() && ahead.front().position < position) ahead.pop_front();
    next_ahead = std::max(next_ahead, position);
    embed_ahead();
    const size_t at = position;
    const IndexWorkItem item = work[position];
    ++position;
    if (!path_metadata_ok(job.root / item.path)) {
      log_info(kSemanticLog, fmt::format("Semantic rebuild: skipping deleted file {}", item.path));
      drop_entry(w, item.path);
      ++w.skipped;
      set_progress(state, job.start_generation, position);
      emit_path_event(job.emit, "semantic-file-indexed", item.path);
    } else {
      emit_path_event(job.emit, "semantic-file-started", item.path);
      set_progress(state, job.start_generation, position);
      log_info(kSemanticLog, fmt::format("Semantic indexing file {}/{}: {}", position, work.size(), item.path));
      const std::string hash = compute_content_hash(item.text);
      enum class Outcome { Reused, Reembedded, NoChunks } outcome;
      EmbeddedFile embedded;
      if (reusable(item, hash)) {
        FileSemanticEntry entry = job.existing.files.at(item.path);
        entry.indexed_at = item.read_at;
        put_entry(w, item.path, std::move(entry));
        ++w.reused;
        outcome = Outcome::Reused;
      } else {
        auto chunks = chunk_for_kind(item.kind, item.text, item.path);
        FileSemanticEntry entry{hash, std::string(semantic_file_type(item.kind)), item.read_at, {}};
        if (chunks.empty()) {
          ++w.skipped;
          outcome = Outcome::NoChunks;
        } else {
          if (!ahead.empty() && ahead.front().position == at) {
            embedded = ahead.front().embedded.get();
            ahead.pop_front();
            claim_unique_ids(embedded, id_taken);
          } else {
            embedded = embed_file_chunks(model, std::move(chunks), item.path, ChunkProgressLog::FullRebuild, id_taken,
                                         stop_embedding);
          }
          if (embedded.stopped) return fail(stop_text(stopped()));
          for (const auto& [id, text] : embedded.texts) w.texts.insert_or_assign(id, text);
          for (const auto& [id, v] : embedded.vectors) w.vectors.insert_or_assign(id, v);
          entry.chunks = embedded.chunks;
          ++w.reembedded;
          outcome = Outcome::Reembedded;
        }
        put_entry(w, item.path, std::move(entry));
      }
      emit_path_event(job.emit, "semantic-file-indexed", item.path);
      if (!semantic_generation_unchanged(state, job.start_generation)) return fail(std::string(kProjectChangedDuringRebuild));
      catch_up_renames(state, job, w, work);
      w.index.updated_at = semantic_now();
      if (Clock::now() - last_checkpoint >= job.store_save_interval) {
        save_checkpoint(job.root, w);
        last_checkpoint = Clock::now();
      }
      // Published for search while the run goes on: the entries touched
      // since the last publish, and only this file's chunks are added to
      // the shared maps (search reads the chunks the index lists); the
      // final publish replaces both maps whole.
      // The generation is compared again under the locks: closing the
      // project moves it before it empties the maps, so nothing lands in
      // the state after they were emptied.
      if (outcome == Outcome::NoChunks) {
        std::lock_guard index_lock(state.semantic_index->mutex);
        if (!semantic_generation_unchanged(state, job.start_generation)) return fail(std::string(kProjectChangedDuringRebuild));
        publish_index(w, state.semantic_index->value);
      } else {
        const auto& entry = w.index.files.at(item.path);
        std::lock_guard vectors_lock(state.semantic_embeddings->mutex);
        std::lock_guard texts_lock(state.semantic_chunk_texts->mutex);
        std::lock_guard index_lock(state.semantic_index->mutex);
        if (!semantic_generation_unchanged(state, job.start_generation)) return fail(std::string(kProjectChangedDuringRebuild));
        for (const auto& c : entry.chunks) {
          if (const auto v = w.vectors.find(c.id); v != w.vectors.end()) state.semantic_embeddings->value[c.id] = v->second;
          if (const auto t = w.texts.find(c.id); t != w.texts.end()) state.semantic_chunk_texts->value[c.id] = t->second;
        }
        publish_index(w, state.semantic_index->value);
      }
    }
    w.processed.insert(item.path);
    for (const auto& path : drain_hot_queue(job.root, state, job.start_generation, work, w.processed)) {
      emit_path_event(job.emit, "semantic-file-indexed", path);
    }
  }
  log_info(kSemanticLog, fmt::format("Semantic full rebuild: {} reused (hash match), {} re-embedded, {} skipped, total {}",
                                   w.reused, w.reembedded, w.skipped, elapsed_text(Clock::now() - started)));
  // A run with nothing left to read (an update of deletions only) reaches
  // this point without the check after each file.
  if (!semantic_generation_unchanged(state, job.start_generation)) return fail(std::string(kProjectChangedDuringRebuild));
  catch_up_renames(state, job, w, work);
  w.index.status = default_semantic_status();
  if (auto st = save_final(job.root, w); !st) return st;
  std::lock_guard vectors_lock(state.semantic_embeddings->mutex);
  std::lock_guard texts_lock(state.semantic_chunk_texts->mutex);
  std::lock_guard index_lock(state.semantic_index->mutex);
  if (!semantic_generation_unchanged(state, job.start_generation)) return fail(std::string(kProjectChangedDuringRebuild));
  state.semantic_index->value = std::move(w.index);
  state.semantic_embeddings->value = std::move(w.vectors);
  state.semantic_chunk_texts->value = std::move(w.texts);
  return {};
}

}  // namespace velna
