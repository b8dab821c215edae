#pragma once
// Records of the document text cache: its index file (text_cache/index.json)
// with one entry per cached document, and the outcome of one document in a
// scan (the "text-cache-file-done" payload and the scan reply's elements).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/codec.hpp"
#include "support/result.hpp"

namespace velna {

struct TextCacheEntry {
  std::string content_hash;  // SHA-256 of the document's raw bytes
  std::string text_hash;     // SHA-256 of the extracted text; names its content file
  std::string extracted_at;  // UTC clock text ending in "+00:00"; read as any string
  std::uint32_t total_pages = 0;  // 0 for a DOCX document
  // Seconds since the Unix epoch when the entry last matched the file; 0: none.
  std::uint64_t last_checked_mtime = 0;
  bool operator==(const TextCacheEntry&) const = default;
};

using TextCacheEntries = std::map<std::string, TextCacheEntry>;

// Keyed by the document's project-relative path.
struct TextCacheIndex {
  std::uint32_t version = 0;
  TextCacheEntries entries;
};

struct DocumentCacheStatus {
  std::string rel_path;
  std::string status;  // "extracted", "hit" or "failed"
  std::optional<std::string> error;  // the failure's message for "failed"
};

// The replies of extract_docx_text and extract_pdf_text: their members are
// written in the alphabetical order of their keys.
struct ExtractedTextReply {
  std::string content;
  std::string file_path;  // the path argument unchanged
  std::string format = "extracted_text";
};

struct ExtractedPdfTextReply {
  std::string content;  // the whole text, or the selected pages
  std::string file_path;
  std::string format = "extracted_text";
  std::uint32_t total_pages = 0;
};

constexpr auto json_desc(json::Type<ExtractedTextReply>) {
  using json::field;
  return json::record<ExtractedTextReply>("ExtractedTextReply", field("content", &ExtractedTextReply::content),
                                          field("file_path", &ExtractedTextReply::file_path),
                                          field("format", &ExtractedTextReply::format));
}

constexpr auto json_desc(json::Type<ExtractedPdfTextReply>) {
  using json::field;
  return json::record<ExtractedPdfTextReply>(
      "ExtractedPdfTextReply", field("content", &ExtractedPdfTextReply::content),
      field("file_path", &ExtractedPdfTextReply::file_path), field("format", &ExtractedPdfTextReply::format),
      field("total_pages", &ExtractedPdfTextReply::total_pages));
}

constexpr auto json_desc(json::Type<TextCacheEntry>) {
  using json::field;
  return json::record<TextCacheEntry>(
      "TextCacheEntry", field("content_hash", &TextCacheEntry::content_hash),
      field("text_hash", &TextCacheEntry::text_hash), field("extracted_at", &TextCacheEntry::extracted_at),
      field("total_pages", &TextCacheEntry::total_pages),
      field("last_checked_mtime", &TextCacheEntry::last_checked_mtime).or_default([] { return std::uint64_t{0}; }));
}

constexpr auto json_desc(json::Type<TextCacheIndex>) {
  using json::field;
  return json::record<TextCacheIndex>("TextCacheIndex", field("version", &TextCacheIndex::version),
                                      field("entries", &TextCacheIndex::entries));
}

constexpr auto json_desc(json::Type<DocumentCacheStatus>) {
  using json::field;
  return json::record<DocumentCacheStatus>("DocumentCacheStatus", field("rel_path", &DocumentCacheStatus::rel_path),
                                           field("status", &DocumentCacheStatus::status),
                                           field("error", &DocumentCacheStatus::error));
}

std::string serialize_text_cache_index_pretty(const TextCacheIndex& index);
Result<TextCacheIndex> deserialize_text_cache_index(std::string_view text);
std::string serialize_document_cache_status(const DocumentCacheStatus& status);
std::string serialize_document_cache_statuses(const std::vector<DocumentCacheStatus>& statuses);

}  // namespace velna
