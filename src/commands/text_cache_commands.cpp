// The commands of the document text cache: one document's text (with or
// without extraction, with a page range) and the two project scans.
#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/project_paths.hpp"
#include "file_types/file_kind.hpp"
#include "platform/file_read.hpp"
#include "text_cache/text_cache_scans.hpp"
#include "text_cache/text_cache_store.hpp"
#include "text_cache/text_extraction.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The open project's root, once `path` is known to name a document inside it:
// its kind is decided from the name before the disk is touched, the text
// checks come next, and a file that exists must resolve (links followed)
// inside the root.
Result<fs::path> root_for_document(AppState& state, std::string_view path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  const FileKind kind = file_kind_for_path(path);
  if (kind != FileKind::Pdf && kind != FileKind::Docx) return fail(std::string(kNotCacheableDocument));
  if (auto st = check_relative_path(path); !st) return st.failure();
  if (names_app_file(fs::path(path))) return fail(std::string(kAppFilesRefused));
  if (!path_metadata_ok(join_project_path(*root, path))) return fail(std::string(kDocumentFileNotFound));
  if (auto opened = open_project_file(state, path); !opened) return opened.failure();
  return root;
}

Result<ExtractedTextReply> extract_docx_text(AppState& state, const std::string& path) {
  auto root = root_for_document(state, path);
  if (!root) return root.failure();
  auto text = get_document_text(*root, path);
  if (!text) return text.failure();
  return ExtractedTextReply{std::move(*text), path, "extracted_text"};
}

// A lookup by key alone: no file is opened by the path.
Result<std::optional<std::string>> get_cached_pdf_text(AppState& state, const std::string& path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return get_cached_text(*root, path);
}

Result<ExtractedPdfTextReply> extract_pdf_text(AppState& state, const std::string& path,
                                               std::optional<std::uint32_t> start_page,
                                               std::optional<std::uint32_t> end_page) {
  auto root = root_for_document(state, path);
  if (!root) return root.failure();
  return extract_pdf_text_worker(*root, path, start_page, end_page, default_extract_limits());
}

Result<std::uint32_t> scan_and_cache_pdf_text(AppState& state) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return cache_all_documents(*root, default_extract_limits());
}

Result<std::vector<DocumentCacheStatus>> scan_and_cache_documents_with_status(AppState& state, AppHandle& app) {
  auto root = project_root(state);
  if (!root) return root.failure();
  // A failure to emit an event does not stop the scan.
  const EmitEvent emit = [&app](std::string_view event, std::string_view payload) {
    if (!app.emit) return;
    try {
      app.emit(event, payload);
    } catch (...) {
    }
  };
  return cache_documents_with_status(*root, emit, default_extract_limits());
}

void cmd_extract_docx_text(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return extract_docx_text(h.state, path); }, arg::string("path"));
}
void cmd_get_cached_pdf_text(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return get_cached_pdf_text(h.state, path); }, arg::string("path"));
}
void cmd_extract_pdf_text(CommandHost& h, CommandInvoke& inv) {
  run_async(
      inv,
      [&state = h.state](const std::string& path, std::optional<std::uint32_t> start,
                         std::optional<std::uint32_t> end) { return extract_pdf_text(state, path, start, end); },
      arg::string("path"), arg::optional_u32("startPage"), arg::optional_u32("endPage"));
}
void cmd_scan_and_cache_pdf_text(CommandHost& h, CommandInvoke& inv) {
  run_async(inv, [&state = h.state] { return scan_and_cache_pdf_text(state); });
}
void cmd_scan_and_cache_documents_with_status(CommandHost& h, CommandInvoke& inv) {
  run_async(inv, [&state = h.state, &app = h.app] { return scan_and_cache_documents_with_status(state, app); });
}

}  // namespace

void register_text_cache_commands(CommandTable& table) {
  table.add("extract_docx_text", &cmd_extract_docx_text);
  table.add("get_cached_pdf_text", &cmd_get_cached_pdf_text);
  table.add("extract_pdf_text", &cmd_extract_pdf_text);
  table.add("scan_and_cache_pdf_text", &cmd_scan_and_cache_pdf_text);
  table.add("scan_and_cache_documents_with_status", &cmd_scan_and_cache_documents_with_status);
}

}  // namespace velna
