#pragma once
// The text of one PDF or DOCX document of the project, from the cache when it
// is still current (same whole-second modification time, else same bytes),
// else extracted anew and cached. The only place where document text is
// extracted.
#include <filesystem>
#include <string>
#include <string_view>

#include "records/text_cache_records.hpp"
#include "support/result.hpp"
#include "text_cache/document_extractor.hpp"

namespace velna {

inline constexpr std::string_view kNotCacheableDocument = "Not a cacheable document (PDF or DOCX)";
inline constexpr std::string_view kDocumentFileNotFound = "File not found";

struct DocumentText {
  std::string text;
  bool extracted = false;  // true when extracted in this call, false when cached
  // The document's entry in the index changed (a new one, or a refreshed
  // last_checked_mtime): the caller has something to save.
  bool entry_changed = false;
};

// Runs on the caller's thread and takes no lock. It changes only the entry of
// `path` in the caller's index (a new entry, or a refreshed
// last_checked_mtime), which the caller saves; it writes a new content file
// itself. `path` is project-relative and must stay inside the root (the
// commands check it; the scans make theirs by walking). On an error the index
// is unchanged. Errors: "Not a cacheable document (PDF or DOCX)", "File not
// found", "Failed to read document: {}", those of extract_document_text,
// "Root path does not exist: {}", "Failed to create content dir: {}", "Failed
// to write cached text: {}".
Result<DocumentText> get_or_extract_text(const std::filesystem::path& root, std::string_view path,
                                         TextCacheIndex& index, const ExtractLimits& limits);

}  // namespace velna
