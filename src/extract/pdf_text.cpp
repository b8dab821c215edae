// PDF text through poppler-cpp, in reading order, one text per page.
#include "extract/pdf_text.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <exception>
#include <memory>
#include <string_view>
#include <new>

#include <fmt/format.h>

namespace velna {
namespace {

using Document = std::unique_ptr<poppler::document>;

// Null means the bytes were not parsed: either poppler returned no document or their length does
// not fit the int it takes.
Document load(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return Document(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
}

// Takes a null document as zero pages, so the result of load can be passed in unchecked.
std::uint32_t page_count_of(const Document& doc) {
  if (!doc) return 0;
  const int n = doc->pages();
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

PdfText no_text(std::string reason, std::uint32_t pages) {
  return PdfText{PdfTextOutcome::NoText, {}, std::move(reason), pages};
}

PdfText read_pages(const std::string& bytes) {
  const Document doc = load(bytes);
  if (!doc) return no_text("the document could not be parsed", 0);
  if (doc->is_locked()) return no_text("the document is encrypted", page_count_of(doc));
  PdfText out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    const std::unique_ptr<poppler::page> page(doc->create_page(i));
    // One unreadable page discards the text gathered so far. Poppler counts pages from 0, the
    // message from 1.
    if (!page) return no_text(fmt::format("page {} could not be read", i + 1), page_count_of(doc));
    // The separator goes in around an empty page too, so the nth piece stays page n: "A\f", "" and
    // "B" give "A\f\fB".
    if (i > 0) out.text += '\f';
    // Kept in a named variable because page_text below only views these bytes.
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string_view page_text(utf8.data(), utf8.size());
    // The reader closes every page with a form feed of its own; pages are
    // separated by exactly one.
    if (page_text.ends_with('\f')) page_text.remove_suffix(1);
    out.text += page_text;
  }
  out.pages = static_cast<std::uint32_t>(pages > 0 ? pages : 0);
  return out;
}

}  // namespace

PdfText pdf_text_from_bytes(const std::string& bytes) {
  try {
    return read_pages(bytes);
  } catch (const std::bad_alloc&) {
    throw;  // the memory limit, which the helper reports as such
  } catch (const std::exception& e) {
    // The document and the partial text are gone by now, so the count comes from parsing the bytes
    // again, and is 0 if that fails too.
    return PdfText{PdfTextOutcome::Panicked, {}, e.what(), pdf_page_count(bytes)};
  } catch (...) {
    return PdfText{PdfTextOutcome::Panicked, {}, "unknown panic", pdf_page_count(bytes)};
  }
}

std::uint32_t pdf_page_count(const std::string& bytes) {
  try {
    return page_count_of(load(bytes));
  } catch (...) {
    return 0;
  }
}

}  // namespace velna
