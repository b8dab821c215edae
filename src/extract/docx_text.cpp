// DOCX text: libzip for the archive, libxml2's pull reader for the XML.
#include "extract/docx_text.hpp"

#include <libxml/xmlreader.h>
#include <unistd.h>
#include <zip.h>

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

constexpr std::string_view kDocumentPart = "word/document.xml";
constexpr std::string_view kCellSeparator = " | ";

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string too_large_text(std::uint64_t limit) {
  return fmt::format("Failed to read document.xml: it inflates to more than {} MB", limit / (1024 * 1024));
}

// Reads the whole entry, counting as it inflates: the size in the archive's
// directory is only a claim.
Result<std::string> read_entry(zip_t* archive, zip_int64_t index, std::uint64_t max_bytes) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > max_bytes) {
    return fail(too_large_text(max_bytes));
  }
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(archive, index, 0), &zip_fclose);
  if (!file) return fail(fmt::format("Failed to read document.xml: {}", zip_strerror(archive)));
  std::string out;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
    if (n < 0) return fail(fmt::format("Failed to read document.xml: {}", zip_file_strerror(file.get())));
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return fail(too_large_text(max_bytes));
    out.append(chunk.data(), static_cast<size_t>(n));
  }
  if (const auto bad = find_utf8_error(out)) {
    return fail(fmt::format("Failed to read document.xml: {}", utf8_error_text(*bad)));
  }
  return out;
}

// The part of a qualified name after its prefix and colon ("w:t" gives "t").
std::string_view local_name(const xmlChar* name) {
  if (!name) return {};
  const std::string_view full(reinterpret_cast<const char*>(name));
  const size_t colon = full.find(':');
  return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

// The walk's state: text of the current paragraph or cell, finished
// paragraphs (table rows included) and the cells of the current row.
struct DocxWalk {
  std::string buffer;
  std::vector<std::string> paragraphs;
  std::vector<std::string> cells;
  bool in_text = false;
  bool in_paragraph = false;
  bool in_cell = false;

  void start(std::string_view name) {
    if (name == "tab") {
      buffer += '\t';
    } else if (name == "br") {
      buffer += '\n';
    } else if (name == "tc") {
      in_cell = true;
    } else if (name == "t") {
      in_text = true;
    } else if (name == "p") {
      buffer.clear();
      in_paragraph = true;
    }
  }

  void end(std::string_view name) {
    if (name == "t") {
      in_text = false;
    } else if (name == "p" && in_cell) {
      // The cell's text stays in the buffer until the cell ends.
      in_text = in_paragraph = false;
    } else if (name == "p") {
      finish_paragraph();
      in_cell = in_text = in_paragraph = false;
    } else if (name == "tc") {
      cells.push_back(trim_unicode_whitespace(buffer));
      buffer.clear();
      in_cell = false;
    } else if (name == "tr") {
      bool any = false;
      for (const auto& c : cells) any = any || !c.empty();
      if (any) {
        std::string row;
        for (size_t i = 0; i < cells.size(); ++i) {
          if (i > 0) row += kCellSeparator;
          row += cells[i];
        }
        paragraphs.push_back(std::move(row));
      }
      cells.clear();
    }
  }

  void text(std::string_view value) {
    if (in_text && in_paragraph) buffer += value;
  }

  void finish_paragraph() {
    std::string trimmed = trim_unicode_whitespace(buffer);
    if (!trimmed.empty()) paragraphs.push_back(std::move(trimmed));
    buffer.clear();
  }

  std::string result() {
    finish_paragraph();
    std::string out;
    for (size_t i = 0; i < paragraphs.size(); ++i) {
      if (i > 0) out += "\n\n";
      out += paragraphs[i];
    }
    return out;
  }
};

// Errors that end the walk. A prefix without a namespace declaration is
// harmless: names are matched by their local part anyway.
void keep_first_error(void* arg, xmlErrorPtr error) {
  auto* first = static_cast<std::string*>(arg);
  if (!error || error->level < XML_ERR_ERROR || !first->empty()) return;
  if (error->domain == XML_FROM_NAMESPACE) return;
  *first = error->message ? trim_unicode_whitespace(error->message) : "malformed document";
}

constexpr std::string_view kUnknownEntityTarget = "velna-unknown-entity";
constexpr std::string_view kUnknownEntityMark = "<?velna-unknown-entity?>";

bool is_known_entity(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos" ||
         (!name.empty() && name.front() == '#');
}

// The end of the markup that starts at xml[i] ('<'): comments, character
// data, declarations (with an internal subset) and tags with quoted values.
size_t markup_end(std::string_view xml, size_t i) {
  auto after = [&](std::string_view close) {
    const size_t at = xml.find(close, i);
    return at == std::string_view::npos ? xml.size() : at + close.size();
  };
  if (xml.substr(i).starts_with("<!--")) return after("-->");
  if (xml.substr(i).starts_with("<![CDATA[")) return after("]]>");
  if (xml.substr(i).starts_with("<?")) return after("?>");
  char quote = 0;
  int depth = 0;  // brackets of a declaration's internal subset
  for (size_t j = i + 1; j < xml.size(); ++j) {
    const char c = xml[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return j + 1;
    }
  }
  return xml.size();
}

// Only the predefined and numeric references count as text. Every other
// reference in element content becomes a marker that the walk sees, so that
// its piece of text is dropped and the rest goes on (the reader would stop at
// an undeclared entity, and a declared one is never expanded). Nothing is
// copied when there is no such reference.
std::optional<std::string> mark_unknown_entities(std::string_view xml) {
  std::optional<std::string> out;
  size_t copied = 0, i = 0;
  while (i < xml.size()) {
    const size_t next = xml.find_first_of("<&", i);
    if (next == std::string_view::npos) break;
    if (xml[next] == '<') {
      i = markup_end(xml, next);
      continue;
    }
    const size_t semi = xml.find_first_of(";<&", next + 1);
    if (semi == std::string_view::npos || xml[semi] != ';' || is_known_entity(xml.substr(next + 1, semi - next - 1))) {
      i = next + 1;
      continue;
    }
    if (!out) out.emplace();
    out->append(xml.substr(copied, next - copied));
    out->append(kUnknownEntityMark);
    copied = i = semi + 1;
  }
  if (out) out->append(xml.substr(copied));
  return out;
}

// The text between two pieces of markup arrives as several nodes when it
// holds entity references; it reaches the walk whole, or not at all when one
// of its references is unknown.
struct TextPiece {
  std::string text;
  bool dropped = false;
  bool open = false;

  void flush(DocxWalk& walk) {
    if (open && !dropped) walk.text(text);
    text.clear();
    dropped = open = false;
  }
};

}  // namespace

Result<std::string> docx_text_from_xml(std::string_view xml) {
  const std::optional<std::string> marked = mark_unknown_entities(xml);
  if (marked) xml = *marked;
  if (xml.size() > static_cast<size_t>(INT_MAX)) return fail("XML parse error: document too large");
  // No network and no external entities: the document is untrusted input.
  std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
      xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET),
      &xmlFreeTextReader);
  if (!reader) return fail("XML parse error: the reader could not be created");
  std::string error;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &keep_first_error, &error);

  DocxWalk walk;
  TextPiece piece;
  int status;
  while (error.empty() && (status = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_WHITESPACE ||
        type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
      piece.open = true;
      if (const xmlChar* value = xmlTextReaderConstValue(reader.get())) piece.text += reinterpret_cast<const char*>(value);
      continue;
    }
    if (type == XML_READER_TYPE_PROCESSING_INSTRUCTION &&
        local_name(xmlTextReaderConstName(reader.get())) == kUnknownEntityTarget) {
      piece.open = piece.dropped = true;
      continue;
    }
    piece.flush(walk);
    if (type == XML_READER_TYPE_ELEMENT) {
      // A self-closing element is its own start, with no end event.
      walk.start(local_name(xmlTextReaderConstName(reader.get())));
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      walk.end(local_name(xmlTextReaderConstName(reader.get())));
    }
    // Character data, comments, declarations and the rest are ignored.
  }
  if (!error.empty()) return fail(fmt::format("XML parse error: {}", error));
  if (status < 0) return fail("XML parse error: malformed document");
  piece.flush(walk);
  return walk.result();
}

Result<std::string> docx_text_from_fd(int fd, std::uint64_t max_xml_bytes) {
  int code = 0;
  zip_t* raw = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (!raw) {
    ::close(fd);
    return fail(fmt::format("Failed to read DOCX as ZIP: {}", zip_code_text(code)));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(raw, &zip_discard);
  const zip_int64_t index = zip_name_locate(archive.get(), std::string(kDocumentPart).c_str(), 0);
  if (index < 0) return fail(fmt::format("No word/document.xml in DOCX: {}", zip_strerror(archive.get())));
  auto xml = read_entry(archive.get(), index, max_xml_bytes);
  if (!xml) return xml.failure();
  return docx_text_from_xml(*xml);
}

}  // namespace velna
