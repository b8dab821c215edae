/*
 * Makes small PDF and DOCX documents for tests from given text. make_pdf assembles the whole file
 * in memory and records where each object starts for the table at its end. write_docx wraps a
 * body, which docx_paragraph can help to build, in the document XML and passes it to write_zip,
 * which packs the entries with libzip. Text goes into the XML unescaped, so callers must pass
 * valid XML content.
 */
#include "support/documents.hpp"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace velna::testing {
namespace {

std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (const char c : text) {
    // Parentheses delimit a PDF string and the backslash escapes, so a(b) is written as (a\(b\)).
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

}  // namespace

std::string make_pdf(const std::vector<std::vector<std::string>>& pages) {
  // Objects: 1 catalog, 2 page tree, 3 font, then a page and its contents
  // for each page.
  std::vector<std::string> objects;
  std::string kids;
  // Page i is object 4 + 2i and its contents 5 + 2i, so the second page is 6 with contents 7. The
  // order of the push_back calls below must keep to these numbers.
  for (size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < pages.size(); ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    // Text starts 72 points from the left and 720 up; TL sets the 14 points that each T* moves
    // down.
    std::string stream = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    for (const auto& line : pages[i]) stream += pdf_string(line) + " Tj T*\n";
    stream += "ET\n";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended; the first is 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    char line[32];
    // A table entry must be exactly 20 bytes, so the space before the newline counts.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string docx_document_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "</w:body></w:document>";
}

std::string docx_paragraph(const std::vector<std::string>& runs) {
  std::string out = "<w:p>";
  for (const auto& run : runs) out += "<w:r><w:t xml:space=\"preserve\">" + run + "</w:t></w:r>";
  return out + "</w:p>";
}

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, contents] : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
    // entries must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, contents.data(), contents.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
      // The archive takes over the source only when the add succeeds, so here it is still ours to
      // free.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  if (zip_close(archive) != 0) {
    // A failed zip_close leaves the archive open, and zip_discard releases it.
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
}

void write_docx(const std::filesystem::path& path, const std::string& body) {
  write_zip(path, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", docx_document_xml(body)}});
}

}  // namespace velna::testing
