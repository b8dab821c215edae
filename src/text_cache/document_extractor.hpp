#pragma once
// Extraction of one document's text in the helper process velna-extract,
// under a memory limit and a time limit, so that a malformed or hostile
// document can crash, loop or bloat only the helper. Runs on the caller's
// thread, takes no lock; safe from several threads at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_types/file_kind.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kTextCacheLogTarget = "velna_lib::text_cache";

struct ExtractLimits {
  // The velna-extract program, or why it cannot be found.
  Result<std::filesystem::path> helper = std::filesystem::path();
  std::chrono::milliseconds time_limit{120'000};
  std::uint64_t memory_mb = 2048;  // address space of the helper
  std::uint64_t max_xml_bytes = 256ull * 1024 * 1024;  // inflated word/document.xml
  std::uint64_t max_text_bytes = 1024ull * 1024 * 1024;  // text handed back
};

// The helper of the running program's tree (find_helper_program), with the
// limits above.
ExtractLimits default_extract_limits();

struct ExtractedText {
  std::string text;
  std::uint32_t total_pages = 0;  // 0 for a DOCX
};

// The text of the document open on fd (read from its start). file_name is
// used in log records only.
//
// A PDF that the reader refuses, or on which it breaks down (a thrown failure
// or a crash of the helper), gives an empty text with the page count of a
// separate parse (0 when that fails too), as a document without text would.
// A DOCX failure is its error text. For both kinds, a helper that runs out of
// time or memory is an error ("Text extraction timed out after {} s", "Text
// extraction ran out of memory (limit {} MB)"), never an empty text, so that
// nothing is cached and a later attempt tries again.
Result<ExtractedText> extract_document_text(int fd, FileKind kind, std::string_view file_name,
                                            const ExtractLimits& limits);

}  // namespace velna
