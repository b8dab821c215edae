#pragma once
// The two binary stores beside index.json: chunks.bin ("VLNC": chunk id to
// chunk text) and embeddings.bin ("VLNE": chunk id to vector), little-endian,
// no padding. Each is written to "<store>.bin.tmp" and renamed over the
// store; one process-wide lock per store is held around that write and
// rename, so two jobs never share the temp file. Readers see the whole store
// in one pass through a read-only mapping (populated at once, unmapped when
// decoded), take every length from the file and check it against the bytes
// left, so a damaged store ends in an error text and never in a read out of
// range or a huge reservation.
//
// None of these functions takes a lock of AppState; callers pass maps that
// no state lock guards at that moment.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/semantic_records.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

std::filesystem::path chunks_file_path(const std::filesystem::path& root);
std::filesystem::path embeddings_file_path(const std::filesystem::path& root);
std::filesystem::path legacy_embeddings_dir(const std::filesystem::path& root);
std::filesystem::path legacy_chunks_dir(const std::filesystem::path& root);

// Errors: "Root path does not exist: {}", "Failed to create semantic dir: {}",
// "Failed to write consolidated chunks: {}" (the store is untouched),
// "Failed to rename consolidated chunks: {}" (the temp file stays).
Status write_chunk_texts(const std::filesystem::path& root, const ChunkTextMap& texts);
// The same with "embeddings"; vectors whose length is not `width` are left
// out with a warn record.
Status write_embeddings_file(const std::filesystem::path& root, const EmbeddingMap& vectors, std::uint64_t width);

// None when the store does not exist; else the map or the first error
// ("Consolidated chunks file truncated", "Invalid magic bytes in consolidated
// chunks", "Unsupported consolidated chunks version: {} (expected 1)",
// "Invalid UTF-8 in chunk ID: {}", "Invalid UTF-8 in chunk text for {}: {}").
Result<std::optional<ChunkTextMap>> read_chunk_texts(const std::filesystem::path& root);
Result<std::optional<EmbeddingMap>> read_embeddings_file(const std::filesystem::path& root);

// Reads only the header (12 or 16 bytes): magic, version 1, and the counts.
bool chunks_file_matches(const std::filesystem::path& root, std::uint64_t expected_count);
bool embeddings_file_matches(const std::filesystem::path& root, std::uint64_t expected_width,
                             std::uint64_t expected_count);

// Every vector of the index: from embeddings.bin, else from the older
// one-file-per-chunk folder. Never fails; the map may be partial or empty.
EmbeddingMap load_embeddings(const std::filesystem::path& root, const SemanticIndex& index);
// One vector of the older layout; none when missing, unreadable, of a length
// that is not a multiple of 4, or when the id is not 8 lowercase hex digits
// (an id from index.json never names a file outside that folder).
std::optional<std::vector<float>> load_legacy_chunk_embedding(const std::filesystem::path& root,
                                                              std::string_view chunk_id);
void remove_legacy_embeddings_dir(const std::filesystem::path& root);
void remove_legacy_chunks_dir(const std::filesystem::path& root);

// 8 lowercase hexadecimal digits, the only ids used as file names.
bool is_chunk_id_file_name(std::string_view id);

// Little-endian floats, 4 bytes each; bytes.size() must be a multiple of 4.
std::vector<float> decode_f32_le(std::string_view bytes);

}  // namespace velna
