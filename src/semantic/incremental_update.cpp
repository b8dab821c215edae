// The incremental update of the semantic index.
#include "semantic/incremental_update.hpp"

#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "semantic/binary_stores.hpp"
#include "semantic/index_file.hpp"
#include "semantic/index_work.hpp"
#include "support/log.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

void drop_entry(SemanticIndex& index, const std::string& key, std::vector<std::string>& removed) {
  const auto it = index.files.find(key);
  if (it == index.files.end()) return;
  for (const auto& c : it->second.chunks) removed.push_back(c.id);
  const std::uint64_t n = it->second.chunks.size();
  index.total_chunks = index.total_chunks > n ? index.total_chunks - n : 0;
  index.files.erase(it);
}

// One update at a time takes its copy of the merged state and writes it, so
// that the last copy made is the last one written.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

Status run_incremental_semantic_update(AppState& state, const IncrementalJob& job) {
  auto embedder = shared_embedder(job.model_dir);
  if (!embedder) return embedder.failure();
  const OnnxEmbedder& model = **embedder;

  auto working = copy_locked(*state.semantic_index);
  if (!working) {
    log_warn(kSemanticLog, "No semantic index loaded — creating empty index for incremental update");
    working = default_semantic_index();
    working->model_id = model.model_id;
    working->embedding_dim = model.dim;
    working->updated_at = semantic_now();
    working->status = "indexing";
  }
  SemanticIndex& index = *working;
  std::vector<std::string> removed;
  EmbeddingMap new_vectors;
  ChunkTextMap new_texts;
  // Ids already used by the index, so a new chunk never takes one.
  std::unordered_set<std::string> used_ids;
  for (const auto& [key, entry] : index.files) {
    for (const auto& c : entry.chunks) used_ids.insert(c.id);
  }
  auto id_taken = [&](const std::string& id) { return used_ids.contains(id) || new_texts.contains(id); };

  // The keys this update looked at: only these are merged into the shared
  // index, so that updates running side by side keep each other's entries.
  std::unordered_set<std::string> touched;
  std::uint64_t counter = 0;
  // Told to stop, the update ends its loop: a closed project's result is
  // dropped below, while at shutdown the paths finished so far are merged
  // and written as usual (the rest are found changed at the next start).
  auto stopped = [&] { return semantic_job_stop(state, job.start_generation) != JobStop::None; };
  for (const auto& path : job.paths) {
    if (stopped()) break;
    const std::string key = relative_index_path(job.root, path);
    touched.insert(key);
    emit_path_event(job.emit, "semantic-file-started", key);
    ++counter;
    update_job_status(state, job.start_generation, [&](SemanticIndexStatus& s) { s.progress_current = counter; });
    const auto kind = semantic_kind_for_path(key);
    const bool inside = key_inside_project(job.root, key);
    if (inside && !path_metadata_ok(job.root / key)) {
      drop_entry(index, key, removed);
      emit_path_event(job.emit, "semantic-file-indexed", key);
      continue;
    }
    // Taken before the read: a save made while the file is indexed is newer
    // than the entry and is found by the next change scan.
    const std::string read_at = semantic_now();
    IndexableText text = inside && kind ? read_indexable_text(job.root, key, *kind) : IndexableText{};
    if (!text.text) {
      log_warn(kSemanticLog,
               fmt::format("Semantic incremental: skipping {} — no indexable content (text cache may not be ready)", key));
      // A Markdown or text file that is there but cannot be indexed (not
      // UTF-8, binary) leaves the index as a full rebuild would have it;
      // a document's entry waits for its cached text.
      if (inside && (kind == SemanticFileKind::Markdown || kind == SemanticFileKind::Text)) drop_entry(index, key, removed);
      emit_path_event(job.emit, "semantic-file-indexed", key);
      continue;
    }
    const std::string hash = compute_content_hash(*text.text);
    if (const auto it = index.files.find(key); it != index.files.end() && it->second.content_hash == hash) {
      it->second.indexed_at = read_at;
      log_info(kSemanticLog, fmt::format("Incremental: {} unchanged (hash match), skipping", key));
      emit_path_event(job.emit, "semantic-file-indexed", key);
      continue;
    }
    log_info(kSemanticLog, fmt::format("Incremental: re-indexing {}", key));
    drop_entry(index, key, removed);
    auto embedded = embed_file_chunks(model, chunk_for_kind(*kind, *text.text, key), key, ChunkProgressLog::Incremental,
                                      id_taken, stopped);
    // A file cut short keeps no entry: its old one is gone, so the next
    // change scan lists it again.
    if (embedded.stopped) break;
    for (auto& [id, v] : embedded.vectors) new_vectors.insert_or_assign(id, std::move(v));
    for (auto& [id, t] : embedded.texts) new_texts.insert_or_assign(id, std::move(t));
    for (const auto& c : embedded.chunks) used_ids.insert(c.id);
    index.total_chunks += embedded.chunks.size();
    index.files.insert_or_assign(key, FileSemanticEntry{hash, std::string(semantic_file_type(*kind)), read_at,
                                                        std::move(embedded.chunks)});
    emit_path_event(job.emit, "semantic-file-indexed", key);
  }
  index.updated_at = semantic_now();
  if (!semantic_generation_unchanged(state, job.start_generation)) return {};

  // The update's entries and chunks go into the shared state, which is then
  // copied and written whole: both stores, then index.json.
  std::lock_guard write_lock(write_mutex());
  EmbeddingMap vectors;
  ChunkTextMap texts;
  SemanticIndex merged;
  {
    std::lock_guard vectors_lock(state.semantic_embeddings->mutex);
    std::lock_guard texts_lock(state.semantic_chunk_texts->mutex);
    std::lock_guard index_lock(state.semantic_index->mutex);
    // Closing the project moves the generation before it empties the maps.
    if (!semantic_generation_unchanged(state, job.start_generation)) return {};
    auto& shared_vectors = state.semantic_embeddings->value;
    auto& shared_texts = state.semantic_chunk_texts->value;
    for (const auto& id : removed) {
      shared_vectors.erase(id);
      shared_texts.erase(id);
    }
    for (const auto& [id, v] : new_vectors) shared_vectors.insert_or_assign(id, v);
    for (const auto& [id, t] : new_texts) shared_texts.insert_or_assign(id, t);
    auto& shared_index = state.semantic_index->value;
    if (!shared_index) {
      shared_index = index;
    } else {
      for (const auto& key : touched) {
        if (const auto it = index.files.find(key); it != index.files.end()) {
          shared_index->files.insert_or_assign(key, it->second);
        } else {
          shared_index->files.erase(key);
        }
      }
      std::uint64_t total = 0;
      for (const auto& [key, entry] : shared_index->files) total += entry.chunks.size();
      shared_index->total_chunks = total;
      shared_index->updated_at = index.updated_at;
    }
    vectors = shared_vectors;
    texts = shared_texts;
    merged = *shared_index;
  }
  // index.json is written only after both stores: it never lists a chunk
  // added here that the stores on disk lack.
  if (auto st = write_embeddings_file(job.root, vectors, merged.embedding_dim); !st) {
    log_warn(kSemanticLog, fmt::format("Failed to save consolidated embeddings: {}", st.error()));
    return st;
  }
  if (auto st = write_chunk_texts(job.root, texts); !st) {
    log_warn(kSemanticLog, fmt::format("Failed to save consolidated chunks: {}", st.error()));
    return st;
  }
  return save_semantic_index(job.root, merged);
}

}  // namespace velna
