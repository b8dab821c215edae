#pragma once
// The text of a DOCX document: its main part, word/document.xml, read from the
// archive and walked as a stream of XML events. Paragraphs and table rows come
// in document order, joined by an empty line; tab and break elements become a
// tab and a line feed; the cells of a row are joined with " | ". Headers,
// footers, notes and comments (other parts) are not read.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velna {

// The text of the archive open on fd (which is taken over and closed). An
// entry that inflates past max_xml_bytes is refused before it fills memory.
// Errors: "Failed to read DOCX as ZIP: {}", "No word/document.xml in DOCX: {}",
// "Failed to read document.xml: {}", "XML parse error: {}".
Result<std::string> docx_text_from_fd(int fd, std::uint64_t max_xml_bytes);

// The event walk over the text of word/document.xml.
Result<std::string> docx_text_from_xml(std::string_view xml);

}  // namespace velna
