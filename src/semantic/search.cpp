// Semantic search and related files.
#include "semantic/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "support/text.hpp"
#include "sync/conflict_names.hpp"

namespace velna {
namespace {

// A sync client's conflict copy waits for the person's decision in the
// review; until then a search by meaning would find its text twice.
bool is_conflict_copy_key(std::string_view key) {
  // Only the last part of the key is judged, so a folder's name cannot hide the files inside it.
  const size_t slash = key.rfind('/');
  return is_strong_conflict_name(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

}  // namespace

namespace {

// Locks the three semantic parts in their order and releases them in reverse.
struct SemanticReadLock {
  // Members are built in the order they are declared here, whatever the initializer list says, so
  // this line sets the locking order. Changing it risks a deadlock with code that takes these
  // locks in the documented order.
  std::lock_guard<std::mutex> vectors, texts, index;
  explicit SemanticReadLock(AppState& s)
      : vectors(s.semantic_embeddings->mutex), texts(s.semantic_chunk_texts->mutex), index(s.semantic_index->mutex) {}
};

// A NaN must not get through: it compares false with every number, which would break the ordering
// that the sort below relies on.
bool kept(float score) { return !std::isnan(score) && score >= kMinScore; }

template <class Hit>
void sort_and_cut(std::vector<Hit>& hits, size_t max_results) {
  // Equal scores stay in the order they were gathered, which is the index's file order and then
  // chunk order, so the cut below picks the same hits on each run over the same index.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (hits.size() > max_results) hits.resize(max_results);
}

}  // namespace

float dot_product(const Vector& a, const Vector& b) {
  const size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void dot_products_4(const Vector& q, std::array<const Vector*, 4> v, float out[4]) {
  const size_t n = std::min({q.size(), v[0]->size(), v[1]->size(), v[2]->size(), v[3]->size()});
  const bool same = v[0]->size() == n && v[1]->size() == n && v[2]->size() == n && v[3]->size() == n;
  // Vectors of unequal width are scored one by one, each over its own shorter length. One shared n
  // would cut them all to the shortest: with widths 384, 384, 384 and 128, three scores would lose
  // 256 components.
  if (!same || q.size() < n) {
    for (size_t k = 0; k < 4; ++k) out[k] = dot_product(q, *v[k]);
    return;
  }
  const float *a = v[0]->data(), *b = v[1]->data(), *c = v[2]->data(), *d = v[3]->data();
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  // Each sum has its own accumulator and adds in index order, as dot_product does. Float addition
  // depends on its order, so regrouping the terms could change a score and with it the ranking.
  for (size_t i = 0; i < n; ++i) {
    const float x = q[i];
    s0 += x * a[i];
    s1 += x * b[i];
    s2 += x * c[i];
    s3 += x * d[i];
  }
  out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
}

std::string snippet_of(std::string_view text, size_t limit) {
  std::string trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() <= limit) return trimmed;
  // Leaves room for the three dots, so limit must be at least 3. The loop below steps back while
  // the cut would fall inside a UTF-8 character: with a limit of 200 and a two-byte character
  // starting at byte 196, the cut moves from 197 to 196 and the result has 199 bytes.
  size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  trimmed.resize(cut);
  return trimmed + "...";
}

Result<std::vector<SemanticSearchResult>> search_semantic_index(AppState& state, const std::string& query,
                                                                size_t max_results,
                                                                const std::filesystem::path& model_dir) {
  auto embedder = shared_embedder(model_dir);
  if (!embedder) return embedder.failure();
  auto vectors = embed_texts(**embedder, {query});
  if (!vectors) return vectors.failure();
  if (vectors->empty()) return fail("Failed to embed query");
  const Vector& q = vectors->front();

  // Held until the rows are built, because the hits and the found vectors are pointers into the
  // locked maps.
  SemanticReadLock lock(state);
  const auto& index = state.semantic_index->value;
  if (!index) return fail("Semantic index not loaded");
  const auto& stored = state.semantic_embeddings->value;
  struct Hit {
    const ChunkMetadata* chunk;
    const std::string* file;
    float score;
  };
  // Vectors are looked up first and then scored four at a time: each sum
  // still runs in index order, the four chains only overlap in time.
  std::vector<Hit> hits;
  std::vector<Hit> scored;
  // Runs parallel to scored: found[i] is the vector of scored[i], so both must be appended to
  // together.
  std::vector<const Vector*> found;
  for (const auto& [file, entry] : index->files) {
    if (is_conflict_copy_key(file)) continue;
    for (const auto& chunk : entry.chunks) {
      const auto v = stored.find(chunk.id);
      // A chunk whose vector is not stored cannot be scored and is left out without an error.
      if (v == stored.end()) continue;
      scored.push_back(Hit{&chunk, &file, 0.0f});
      found.push_back(&v->second);
    }
  }
  size_t i = 0;
  // Whole groups of four go first and the loop after this one takes the rest: of 10 vectors, 0 to
  // 7 are scored in two groups, 8 and 9 singly.
  for (; i + 4 <= found.size(); i += 4) {
    float out[4];
    dot_products_4(q, {found[i], found[i + 1], found[i + 2], found[i + 3]}, out);
    for (size_t k = 0; k < 4; ++k) scored[i + k].score = out[k];
  }
  for (; i < found.size(); ++i) scored[i].score = dot_product(q, *found[i]);
  for (const auto& h : scored) {
    if (kept(h.score)) hits.push_back(h);
  }
  sort_and_cut(hits, max_results);
  std::vector<SemanticSearchResult> rows;
  rows.reserve(hits.size());
  const auto& texts = state.semantic_chunk_texts->value;
  for (const auto& h : hits) {
    // The chunk's own record: the first with its id in its file.
    const auto& chunks = index->files.at(*h.file).chunks;
    // The search cannot come back empty, since h.chunk points into this same list. If an id occurs
    // twice in a file, the first record supplies the heading and lines.
    const auto meta = std::find_if(chunks.begin(), chunks.end(), [&](const auto& c) { return c.id == h.chunk->id; });
    // A missing text costs the row its snippet, not its place in the results.
    const auto text = texts.find(h.chunk->id);
    rows.push_back(SemanticSearchResult{*h.file, meta->heading, meta->start_line, meta->end_line,
                                        text == texts.end() ? std::string() : snippet_of(text->second, 200), h.score,
                                        h.chunk->id});
  }
  return rows;
}

Result<Vector> file_mean_embedding(const std::vector<ChunkMetadata>& chunks, const EmbeddingMap& vectors) {
  if (chunks.empty()) return fail("No chunks");
  Vector mean(kMeanWidth, 0.0f);
  size_t count = 0;
  for (const auto& chunk : chunks) {
    const auto v = vectors.find(chunk.id);
    // Chunks without a vector are left out of the divisor too: with three chunks and two vectors,
    // the sum is divided by 2.
    if (v == vectors.end()) continue;
    const size_t n = std::min(v->second.size(), kMeanWidth);
    for (size_t i = 0; i < n; ++i) mean[i] += v->second[i];
    ++count;
  }
  if (count == 0) return fail("No embeddings found for file chunks");
  const float divisor = static_cast<float>(count);
  // The mean is not scaled back to unit length. Unit vectors (1, 0) and (0, 1) average to (0.5,
  // 0.5), and two files with that same mean score 0.5 together, not 1, so files with varied
  // content score lower.
  for (float& x : mean) x /= divisor;
  return mean;
}

Result<std::vector<RelatedFile>> get_related_files(AppState& state, const std::string& file_path, size_t max_results) {
  SemanticReadLock lock(state);
  const auto& index = state.semantic_index->value;
  if (!index) return fail("Semantic index not loaded");
  const auto target_entry = index->files.find(file_path);
  if (target_entry == index->files.end()) return fail(fmt::format("File not in semantic index: {}", file_path));
  const auto& stored = state.semantic_embeddings->value;
  auto target = file_mean_embedding(target_entry->second.chunks, stored);
  // Without a mean for the asked file there is nothing to compare, so this fails the call, while
  // another file without one is just skipped in the loop below.
  if (!target) return target.failure();
  struct Hit {
    const std::string* file;
    float score;
  };
  std::vector<Hit> hits;
  for (const auto& [file, entry] : index->files) {
    if (file == file_path || is_conflict_copy_key(file)) continue;
    auto mean = file_mean_embedding(entry.chunks, stored);
    if (!mean) continue;
    const float score = dot_product(*target, *mean);
    if (kept(score)) hits.push_back(Hit{&file, score});
  }
  sort_and_cut(hits, max_results);
  std::vector<RelatedFile> rows;
  const auto& texts = state.semantic_chunk_texts->value;
  for (const auto& h : hits) {
    const auto& chunks = index->files.at(*h.file).chunks;
    std::string snippet;
    if (!chunks.empty()) {
      // The snippet shows how the file begins, not its closest passage, as the score belongs to
      // the whole file. It stays empty when the first chunk's text is not stored.
      if (const auto t = texts.find(chunks.front().id); t != texts.end()) snippet = snippet_of(t->second, 150);
    }
    rows.push_back(RelatedFile{*h.file, h.score, std::move(snippet)});
  }
  return rows;
}

}  // namespace velna
