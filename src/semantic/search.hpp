#pragma once
// Meaning-based search over the in-memory index, and files related to a
// file: exhaustive dot products (the vectors have unit length, so these are
// cosine similarities), scores of at least 0.25, best first, stable among
// equal scores. Both hold the three semantic locks (vectors, chunk texts,
// index, in that order) while they score, so they see one consistent state;
// the query is embedded before any lock is taken.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/semantic_records.hpp"
#include "semantic/embedder.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr float kMinScore = 0.25f;
inline constexpr size_t kSearchDefaultResults = 20;
inline constexpr size_t kRelatedDefaultResults = 5;
inline constexpr size_t kMeanWidth = 384;

// Errors: the embedder's, "Failed to embed query", "Semantic index not loaded".
Result<std::vector<SemanticSearchResult>> search_semantic_index(AppState& state, const std::string& query,
                                                                size_t max_results,
                                                                const std::filesystem::path& model_dir);

// Errors: "Semantic index not loaded", "File not in semantic index: {}",
// "No chunks", "No embeddings found for file chunks".
Result<std::vector<RelatedFile>> get_related_files(AppState& state, const std::string& file_path, size_t max_results);

// The mean of a file's chunk vectors over their first 384 components.
Result<Vector> file_mean_embedding(const std::vector<ChunkMetadata>& chunks, const EmbeddingMap& vectors);

// The text trimmed; when longer than `limit` bytes, cut at a character
// boundary to at most limit - 3 bytes and "..." appended.
std::string snippet_of(std::string_view text, size_t limit);

// Sum of products over the shorter length, in 32-bit floats, in index order.
float dot_product(const Vector& a, const Vector& b);
// dot_product of q with four vectors at once, each sum in the same order.
void dot_products_4(const Vector& q, std::array<const Vector*, 4> v, float out[4]);

}  // namespace velna
