#pragma once
// The blocking work of the text cache commands: one document with a page
// range, and the two scans that bring the cache up to date for every PDF and
// DOCX file of the project. Each runs on its caller's thread (the blocking
// pool of the asynchronous commands), loads the index once and merges what it
// changed under the project's text cache lock once at its end. A scan whose
// process is shutting down ends after the document in hand (a helper at work
// is killed) and merges what it finished.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/text_cache_records.hpp"
#include "support/result.hpp"
#include "text_cache/document_extractor.hpp"

namespace velna {

// Sends one event to the page: its name and its compact JSON payload.
using EmitEvent = std::function<void(std::string_view event, std::string_view payload_json)>;

inline constexpr std::string_view kPageBreakSeparator = "\n\n--- Page Break ---\n\n";

// The pages first..end (1-based, inclusive; start 0 counts as 1) of a text
// whose pages are separated by U+000C, joined with the page-break line; the
// whole text unchanged when start_page is none; "" when the range is empty.
std::string select_pages(const std::string& text, std::optional<std::uint32_t> start_page,
                         std::optional<std::uint32_t> end_page);

// The document's text (get_document_text), its page count as the stored index
// holds it afterwards (0 without an entry), and the selected pages.
Result<ExtractedPdfTextReply> extract_pdf_text_worker(const std::filesystem::path& root, const std::string& path,
                                                      std::optional<std::uint32_t> start_page,
                                                      std::optional<std::uint32_t> end_page,
                                                      const ExtractLimits& limits);

// The project-relative paths of every PDF and DOCX file, depth-first in
// listing order, through the project walker (no link out of the project, no
// cycle, skipped names left out).
std::vector<std::string> collect_document_paths(const std::filesystem::path& root);

// Brings every document up to date; the number of documents extracted now
// plus those already current (failed ones are logged and not counted). The
// index is saved even when no document was found.
Result<std::uint32_t> cache_all_documents(const std::filesystem::path& root, const ExtractLimits& limits);

// The same, reporting each document: "text-cache-scan-paths" once with every
// path, then "text-cache-file-started" (the path) and "text-cache-file-done"
// (its DocumentCacheStatus) for each document in turn. Never fails; a failed
// index save is only logged.
std::vector<DocumentCacheStatus> cache_documents_with_status(const std::filesystem::path& root,
                                                             const EmitEvent& emit, const ExtractLimits& limits);

}  // namespace velna
