#pragma once
// Records of the semantic index: the index record stored in
// semantic/index.json with its per-file and per-chunk entries, and the
// replies of the semantic commands. Chunk texts and vectors are not here:
// the semantic stores keep them under the chunk ids listed in the index.
//
// Times in these records (`updated_at`, `indexed_at`) are plain strings
// filled from the UTC clock with the "+00:00" ending; readers take any string.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"
#include "support/result.hpp"

namespace velna {

struct ChunkMetadata {
  std::string id;
  std::optional<std::string> heading;  // the section heading, "Page {}" for PDF text
  std::uint64_t start_line = 0;        // 0-based, inclusive
  std::uint64_t end_line = 0;          // 0-based, inclusive
  std::uint64_t char_count = 0;        // bytes of the chunk's UTF-8 text
};

struct FileSemanticEntry {
  std::string content_hash;
  std::string file_type;  // "markdown", "text", "pdf" or "docx"
  std::string indexed_at;
  std::vector<ChunkMetadata> chunks;  // in the order of the text
};

using SemanticFilesMap = std::map<std::string, FileSemanticEntry>;

// The index record of one project. The empty index the semantic search
// starts from is built by its loader; members here hold plain defaults.
struct SemanticIndex {
  std::uint32_t version = 0;
  std::string model_id;
  std::uint64_t embedding_dim = 0;
  std::string updated_at;
  std::uint64_t total_chunks = 0;
  std::string status;  // "idle" or "indexing"; a free string
  SemanticFilesMap files;
};

// One move of an indexed file or folder, as the rename hooks received it.
struct SemanticRename {
  std::string old_path;
  std::string new_path;
  bool is_folder = false;
};

enum class SemanticIndexState { Idle, Indexing, Error, NotAvailable };

struct SemanticIndexStatus {
  SemanticIndexState status = SemanticIndexState::NotAvailable;
  std::uint64_t progress_current = 0;
  std::uint64_t progress_total = 0;
  std::optional<std::string> error;
  // Never written out: bookkeeping of the semantic jobs.
  std::uint64_t active_jobs = 0;
  bool full_rebuild_running = false;
};

struct SemanticSearchResult {
  std::string file_path;
  std::optional<std::string> heading;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::string snippet;
  float score = 0;
  std::string chunk_id;
};

struct RelatedFile {
  std::string file_path;
  float score = 0;
  std::string snippet;
};

constexpr auto json_desc(json::Type<ChunkMetadata>) {
  using json::field;
  return json::record<ChunkMetadata>(
      "ChunkMetadata", field("id", &ChunkMetadata::id),
      // Filled with none as well when an array form ends before it.
      field("heading", &ChunkMetadata::heading).or_default([] { return std::optional<std::string>(); }),
      field("start_line", &ChunkMetadata::start_line), field("end_line", &ChunkMetadata::end_line),
      field("char_count", &ChunkMetadata::char_count));
}

constexpr auto json_desc(json::Type<FileSemanticEntry>) {
  using json::field;
  return json::record<FileSemanticEntry>(
      "FileSemanticEntry", field("content_hash", &FileSemanticEntry::content_hash),
      field("file_type", &FileSemanticEntry::file_type), field("indexed_at", &FileSemanticEntry::indexed_at),
      field("chunks", &FileSemanticEntry::chunks));
}

constexpr auto json_desc(json::Type<SemanticIndex>) {
  using json::field;
  return json::record<SemanticIndex>(
      "SemanticIndex", field("version", &SemanticIndex::version), field("model_id", &SemanticIndex::model_id),
      field("embedding_dim", &SemanticIndex::embedding_dim), field("updated_at", &SemanticIndex::updated_at),
      field("total_chunks", &SemanticIndex::total_chunks),
      field("status", &SemanticIndex::status).or_default([] { return std::string("idle"); }),
      field("files", &SemanticIndex::files));
}

constexpr auto json_desc(json::Type<SemanticIndexState>) {
  return json::enumeration<SemanticIndexState>("SemanticIndexState",
                                               {{SemanticIndexState::Idle, "Idle"},
                                                {SemanticIndexState::Indexing, "Indexing"},
                                                {SemanticIndexState::Error, "Error"},
                                                {SemanticIndexState::NotAvailable, "NotAvailable"}});
}

// The reply carries the four shown members only.
constexpr auto json_desc(json::Type<SemanticIndexStatus>) {
  using json::field;
  return json::record<SemanticIndexStatus>(
      "SemanticIndexStatus", field("status", &SemanticIndexStatus::status),
      field("progress_current", &SemanticIndexStatus::progress_current),
      field("progress_total", &SemanticIndexStatus::progress_total), field("error", &SemanticIndexStatus::error));
}

constexpr auto json_desc(json::Type<SemanticSearchResult>) {
  using json::field;
  return json::record<SemanticSearchResult>(
      "SemanticSearchResult", field("file_path", &SemanticSearchResult::file_path),
      field("heading", &SemanticSearchResult::heading), field("start_line", &SemanticSearchResult::start_line),
      field("end_line", &SemanticSearchResult::end_line), field("snippet", &SemanticSearchResult::snippet),
      field("score", &SemanticSearchResult::score), field("chunk_id", &SemanticSearchResult::chunk_id));
}

constexpr auto json_desc(json::Type<RelatedFile>) {
  using json::field;
  return json::record<RelatedFile>("RelatedFile", field("file_path", &RelatedFile::file_path),
                                   field("score", &RelatedFile::score), field("snippet", &RelatedFile::snippet));
}

// ---------------------------------------------------------------- semantic/index.json

std::string serialize_semantic_index_pretty(const SemanticIndex& index);
Result<SemanticIndex> deserialize_semantic_index(std::string_view text);
Result<SemanticFilesMap> deserialize_semantic_files_map(std::string_view text);
std::string serialize_file_semantic_entry_pretty(const FileSemanticEntry& entry);
Result<FileSemanticEntry> deserialize_file_semantic_entry(std::string_view text);
Result<std::vector<ChunkMetadata>> deserialize_chunk_metadata_list(std::string_view text);
std::string serialize_chunk_metadata_pretty(const ChunkMetadata& chunk);
Result<ChunkMetadata> deserialize_chunk_metadata(std::string_view text);

// ---------------------------------------------------------------- replies

std::string serialize_semantic_index_state(SemanticIndexState state);  // the quoted JSON name
std::string serialize_semantic_index_status(const SemanticIndexStatus& status);
std::string serialize_semantic_search_result(const SemanticSearchResult& result);
std::string serialize_related_file(const RelatedFile& file);
// The list replies: arrays of the element texts, in list order.
std::string serialize_semantic_search_results(const std::vector<SemanticSearchResult>& results);
std::string serialize_related_files(const std::vector<RelatedFile>& files);

}  // namespace velna
