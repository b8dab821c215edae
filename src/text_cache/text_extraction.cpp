// Freshness checks of a cached document text, and extraction when they fail.
#include "text_cache/text_extraction.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_types/file_kind.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "state/documents.hpp"
#include "platform/unique_fd.hpp"
#include "records/json/datetime.hpp"
#include "support/log.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Answers with a document's text at the lowest cost that still proves it current.
// get_or_extract_text first compares the file's whole-second modification time with the index
// entry, then reads the file and compares the hash of its bytes, and runs the extractor when
// neither stage gives a text. A hit at either stage also needs the stored content file, so a
// missing one sends control on to the next stage. The index changes just before a successful
// return, once the text is in hand. Times at or before the epoch become 0, which the first stage
// treats as no match.
std::uint64_t whole_seconds(const struct stat& st) { return st.st_mtim.tv_sec > 0 ? st.st_mtim.tv_sec : 0; }

// The cached text of an entry, or none (logged) when its content file is gone.
std::optional<std::string> cached_text(const fs::path& root, std::string_view path, const TextCacheEntry& entry) {
  auto text = read_content_text(root, entry.text_hash);
  if (!text) log_info(kTextCacheLogTarget, fmt::format("Text cache: file missing for {}, re-extracting", path));
  return text;
}

// The document opened for reading beneath the root (a FIFO never holds the
// open up); anything but a regular file is refused before it is read.
Result<UniqueFd> open_document_file(const ProjectDir& dir, std::string_view path) {
  auto opened = open_document(dir, path);
  if (!opened) return fail(fmt::format("Failed to read document: {}", opened.error()));
  struct stat st{};
  // Asks the open descriptor, not the path, so the file judged here is the very one that is read
  // later.
  if (::fstat(opened->fd.fd, &st) != 0) return fail(fmt::format("Failed to read document: {}", os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail("Failed to read document: not a regular file");
  return std::move(opened->fd);
}

}  // namespace

Result<DocumentText> get_or_extract_text(const fs::path& root, std::string_view path, TextCacheIndex& index,
                                         const ExtractLimits& limits) {
  const FileKind kind = file_kind_for_path(path);
  if (kind != FileKind::Pdf && kind != FileKind::Docx) return fail(std::string(kNotCacheableDocument));
  auto dir = open_project_dir(root);
  if (!dir) return fail(std::string(kDocumentFileNotFound));
  auto st = stat_entry(*dir, path, Links::Inside, true);
  if (!st) return fail(std::string(kDocumentFileNotFound));
  // Taken before the bytes are read: if the file is modified in a later second, its time no longer
  // equals the stored one and the next call hashes it again.
  const std::uint64_t mtime = whole_seconds(*st);

  const std::string key(path);
  if (const auto it = index.entries.find(key);
      it != index.entries.end() && it->second.last_checked_mtime != 0 && it->second.last_checked_mtime == mtime) {
    if (auto text = cached_text(root, path, it->second)) {
      log_debug(kTextCacheLogTarget, fmt::format("Text cache: mtime hit for {}", path));
      return DocumentText{std::move(*text), false, false};
    }
  }

  auto fd = open_document_file(*dir, path);
  if (!fd) return fd.failure();
  // Hashing and extraction share this descriptor, so a file renamed over the path in between
  // cannot pair one file's hash with another's text.
  auto bytes = read_all_from(fd->fd);
  if (!bytes) return fail(fmt::format("Failed to read document: {}", bytes.error()));
  const std::string content_hash = sha256_hex(*bytes);
  bytes->clear();
  bytes->shrink_to_fit();  // the helper reads the document itself

  if (const auto it = index.entries.find(key); it != index.entries.end() && it->second.content_hash == content_hash) {
    if (auto text = cached_text(root, path, it->second)) {
      log_debug(kTextCacheLogTarget, fmt::format("Text cache: hash hit for {}", path));
      // Compared before the overwrite below. With 1000 stored and a file touched at 1005 but
      // unchanged, this is true, 1005 is stored, and the next call can stop at the time check.
      const bool refreshed = it->second.last_checked_mtime != mtime;
      it->second.last_checked_mtime = mtime;
      return DocumentText{std::move(*text), false, refreshed};
    }
  }

  log_info(kTextCacheLogTarget, fmt::format("Text cache: extracting text from {}", path));
  const std::string file_name = fs::path(path).filename().native();
  auto extracted = extract_document_text(fd->fd, kind, file_name, limits);
  if (!extracted) return extracted.failure();
  log_info(kTextCacheLogTarget, fmt::format("Text cache: extracted {} chars from {}", extracted->text.size(), path));

  std::string text_hash = sha256_hex(extracted->text);
  // The content file comes before the index entry, so a failed write never leaves an entry naming
  // text that was not stored.
  if (auto st_write = write_content_text(root, extracted->text, text_hash); !st_write) return st_write.failure();
  index.entries.insert_or_assign(key, TextCacheEntry{content_hash, std::move(text_hash),
                                                     format_datetime_offset(utc_now()), extracted->total_pages, mtime});
  return DocumentText{std::move(extracted->text), true, true};
}

}  // namespace velna
