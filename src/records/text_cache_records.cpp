/*
 * Converts the text cache index to pretty JSON and back, and writes scan outcomes, single or as a
 * list, in compact form without a reader.
 */
#include "records/text_cache_records.hpp"

namespace velna {

std::string serialize_text_cache_index_pretty(const TextCacheIndex& index) { return json::to_pretty(index); }
Result<TextCacheIndex> deserialize_text_cache_index(std::string_view text) {
  return json::from_text<TextCacheIndex>(text);
}
std::string serialize_document_cache_status(const DocumentCacheStatus& status) {
  return json::to_compact(status);
}
std::string serialize_document_cache_statuses(const std::vector<DocumentCacheStatus>& statuses) {
  return json::to_compact(statuses);
}

}  // namespace velna
