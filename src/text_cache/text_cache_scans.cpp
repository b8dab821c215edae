// Page ranges of one document and the project scans of the text cache.
#include "text_cache/text_cache_scans.hpp"

#include <fmt/format.h>

#include "file_types/file_kind.hpp"
#include "records/json/codec.hpp"
#include "state/walkers.hpp"
#include "support/background.hpp"
#include "support/log.hpp"
#include "text_cache/text_cache_store.hpp"
#include "text_cache/text_extraction.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// One pass of get_or_extract_text over a document of the scan, keeping the
// entry aside when it changed, for the merge at the end.
Result<DocumentText> scan_one(const fs::path& root, const std::string& path, TextCacheIndex& index,
                              TextCacheEntries& changed, const ExtractLimits& limits) {
  log_debug(kTextCacheLogTarget, fmt::format("Text cache: checking {}", path));
  auto got = get_or_extract_text(root, path, index, limits);
  if (!got) {
    log_warn(kTextCacheLogTarget, fmt::format("Failed to cache document {}: {}", path, got.error()));
  } else if (got->entry_changed) {
    // The lookup by at() throws when the key is absent, so it relies on get_or_extract_text having
    // stored the entry under exactly this path whenever it reports entry_changed.
    changed[path] = index.entries.at(path);
  }
  return got;
}

}  // namespace

// Cuts the text at each form feed and joins the wanted pages again. For "a\fb\fc" with start 2 and
// end 9 there are 3 pages, first is 1 and last is 3, so the result is b, the separator and c. An
// end_page without a start_page has no effect.
std::string select_pages(const std::string& text, std::optional<std::uint32_t> start_page,
                         std::optional<std::uint32_t> end_page) {
  if (!start_page) return text;
  // The pages are views into text, so nothing is copied until the output is built.
  std::vector<std::string_view> pages;
  size_t start = 0;
  for (size_t ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', start)) {
    pages.emplace_back(text.data() + start, ff - start);
    start = ff + 1;
  }
  // What follows the last form feed is a page too. A text without form feeds is therefore one
  // page, and one that ends in a form feed has an empty last page.
  pages.emplace_back(text.data() + start, text.size() - start);
  const size_t n = pages.size();
  // Zero is tested before the subtraction because the value is unsigned and would wrap round to a
  // huge page number.
  const size_t first = *start_page == 0 ? 0 : *start_page - 1;
  // An inclusive 1-based end equals an exclusive 0-based one, so nothing is subtracted. Start 3
  // with end 2 gives first 2 and last 2, which is an empty range.
  const size_t last = std::min<size_t>(end_page ? *end_page : n, n);
  if (first >= n || last <= first) return "";
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out += kPageBreakSeparator;
    out += pages[i];
  }
  return out;
}

Result<ExtractedPdfTextReply> extract_pdf_text_worker(const fs::path& root, const std::string& path,
                                                      std::optional<std::uint32_t> start_page,
                                                      std::optional<std::uint32_t> end_page,
                                                      const ExtractLimits& limits) {
  auto text = get_document_text(root, path, limits);
  if (!text) return text.failure();
  // Read only after get_document_text, which may just have merged a new entry with a new page
  // count.
  const auto entry = get_text_cache_entry(root, path);
  return ExtractedPdfTextReply{select_pages(*text, start_page, end_page), path, "extracted_text",
                               entry ? entry->total_pages : 0};
}

std::vector<std::string> collect_document_paths(const fs::path& root) {
  std::vector<std::string> paths = walk_project_files(root, root);
  std::erase_if(paths, [](const std::string& p) {
    const FileKind kind = file_kind_for_path(p);
    return kind != FileKind::Pdf && kind != FileKind::Docx;
  });
  return paths;
}

Result<std::uint32_t> cache_all_documents(const fs::path& root, const ExtractLimits& limits) {
  log_debug(kTextCacheLogTarget, fmt::format("Text cache: scanning root {}", root.native()));
  std::uint32_t fresh = 0, cached = 0;
  TextCacheIndex index = load_text_cache_index(root);
  // Holds only what this scan changed. Merging these entries, rather than saving the scan's own
  // index, keeps what other work stored during the scan.
  TextCacheEntries changed;
  for (const auto& path : collect_document_paths(root)) {
    // Leaves the loop instead of returning, so that the merge below still keeps the finished
    // documents.
    if (background().stop_requested()) break;
    auto got = scan_one(root, path, index, changed, limits);
    if (got) ++(got->extracted ? fresh : cached);
  }
  (void)merge_text_cache_entries(root, changed);
  if (fresh > 0) {
    log_info(kTextCacheLogTarget,
             fmt::format("Text cache: extracted {} new, {} cached ({} total)", fresh, cached, fresh + cached));
  } else {
    log_debug(kTextCacheLogTarget, fmt::format("Text cache: {} document(s) up to date", cached));
  }
  return fresh + cached;
}

std::vector<DocumentCacheStatus> cache_documents_with_status(const fs::path& root, const EmitEvent& emit,
                                                             const ExtractLimits& limits) {
  log_debug(kTextCacheLogTarget, fmt::format("Text cache (with status): scanning root {}", root.native()));
  const std::vector<std::string> paths = collect_document_paths(root);
  if (emit) emit("text-cache-scan-paths", json::to_compact(paths));
  TextCacheIndex index = load_text_cache_index(root);
  TextCacheEntries changed;
  std::vector<DocumentCacheStatus> records;
  records.reserve(paths.size());
  size_t failed = 0;
  for (const auto& path : paths) {
    // After a stop, records is shorter than the list of paths announced above, and the remaining
    // paths get no events.
    if (background().stop_requested()) break;
    if (emit) emit("text-cache-file-started", json::to_compact(path));
    auto got = scan_one(root, path, index, changed, limits);
    DocumentCacheStatus record{path, got ? (got->extracted ? "extracted" : "hit") : "failed", std::nullopt};
    if (!got) {
      record.error = got.error();
      ++failed;
    }
    // Serialized before the record is moved into the list, since the move may empty its strings.
    if (emit) emit("text-cache-file-done", serialize_document_cache_status(record));
    records.push_back(std::move(record));
  }
  // Without documents nothing is saved, so this scan does not create a cache folder, whereas
  // cache_all_documents saves in any case. With documents the index is written even when no entry
  // changed.
  if (!paths.empty()) {
    if (auto st = merge_text_cache_entries(root, changed); !st) {
      log_warn(kTextCacheLogTarget, fmt::format("Text cache: failed to save index after batch scan: {}", st.error()));
    }
  }
  if (failed > 0) {
    log_info(kTextCacheLogTarget, fmt::format("Text cache: scanned {} document(s), {} failed", records.size(), failed));
  } else {
    log_debug(kTextCacheLogTarget, fmt::format("Text cache: scanned {} document(s), all ok", records.size()));
  }
  return records;
}

}  // namespace velna
