#pragma once
// Real PDF and DOCX files made by the tests: a PDF written out object by
// object with a correct cross-reference table, and a DOCX archive written
// with libzip.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velna::testing {

// A PDF with one page per element; each page shows its lines of text (ASCII)
// in Helvetica, one line under the other.
std::string make_pdf(const std::vector<std::vector<std::string>>& pages);

// The XML of word/document.xml with the given body (paragraphs, tables).
std::string docx_document_xml(const std::string& body);
// A paragraph with one run per piece of text.
std::string docx_paragraph(const std::vector<std::string>& runs);

// Writes a ZIP archive with these entries (name, contents) to path.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);
// Writes a DOCX whose word/document.xml holds the given body.
void write_docx(const std::filesystem::path& path, const std::string& body);

}  // namespace velna::testing
