#pragma once
// The text of a PDF document, page by page, through poppler's C++ interface.
#include <cstdint>
#include <string>

namespace velna {

enum class PdfTextOutcome {
  Text,      // every page read: text holds the pages joined with U+000C
  NoText,    // the reader refused the document: reason says why
  Panicked,  // the reader threw: reason holds its message
};

struct PdfText {
  PdfTextOutcome outcome = PdfTextOutcome::Text;
  std::string text;
  std::string reason;
  std::uint32_t pages = 0;  // page texts read, else the page count of a separate parse (0: none)
};

// Reads the document from its bytes; never throws.
PdfText pdf_text_from_bytes(const std::string& bytes);

// The page count of a parse of the document; 0 when it cannot be parsed.
std::uint32_t pdf_page_count(const std::string& bytes);

}  // namespace velna
