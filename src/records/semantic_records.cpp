/*
 * Gives each semantic index record plain functions for JSON text, so callers need not name the
 * codec's templates. Every call hands its argument to the json codec, which takes keys and
 * fallbacks from the json_desc overloads in the header. The index, file entries and chunks are
 * written pretty and can be read back, while states, statuses and search replies are written
 * compact and have no reader here.
 */
#include "records/semantic_records.hpp"

namespace velna {

std::string serialize_semantic_index_pretty(const SemanticIndex& index) { return json::to_pretty(index); }
Result<SemanticIndex> deserialize_semantic_index(std::string_view text) {
  return json::from_text<SemanticIndex>(text);
}
// Reads a bare map of path to entry, the shape the index holds under "files", without the
// surrounding index members.
Result<SemanticFilesMap> deserialize_semantic_files_map(std::string_view text) {
  return json::from_text<SemanticFilesMap>(text);
}
std::string serialize_file_semantic_entry_pretty(const FileSemanticEntry& entry) { return json::to_pretty(entry); }
Result<FileSemanticEntry> deserialize_file_semantic_entry(std::string_view text) {
  return json::from_text<FileSemanticEntry>(text);
}
Result<std::vector<ChunkMetadata>> deserialize_chunk_metadata_list(std::string_view text) {
  return json::from_text<std::vector<ChunkMetadata>>(text);
}
std::string serialize_chunk_metadata_pretty(const ChunkMetadata& chunk) { return json::to_pretty(chunk); }
Result<ChunkMetadata> deserialize_chunk_metadata(std::string_view text) {
  return json::from_text<ChunkMetadata>(text);
}

std::string serialize_semantic_index_state(SemanticIndexState state) { return json::to_compact(state); }
std::string serialize_semantic_index_status(const SemanticIndexStatus& status) {
  return json::to_compact(status);
}
std::string serialize_semantic_search_result(const SemanticSearchResult& result) {
  return json::to_compact(result);
}
std::string serialize_related_file(const RelatedFile& file) { return json::to_compact(file); }
std::string serialize_semantic_search_results(const std::vector<SemanticSearchResult>& results) {
  return json::to_compact(results);
}
std::string serialize_related_files(const std::vector<RelatedFile>& files) { return json::to_compact(files); }

}  // namespace velna
