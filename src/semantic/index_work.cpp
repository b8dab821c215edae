// Shared pieces of the semantic indexing jobs.
#include "semantic/index_work.hpp"

#include <fmt/format.h>

#include "encoding/text_file.hpp"
#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "platform/file_read.hpp"
#include "records/json/datetime.hpp"
#include "state/walkers.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "velna_lib::semantic";

std::string lossy_text(const fs::path& p) {
  std::string out;
  decode_utf8_lossy(p.native(), out);
  return out;
}
}  // namespace

std::string_view semantic_file_type(SemanticFileKind kind) {
  switch (kind) {
    case SemanticFileKind::Markdown:
      return "markdown";
    case SemanticFileKind::Text:
      return "text";
    case SemanticFileKind::Pdf:
      return "pdf";
    case SemanticFileKind::Docx:
      return "docx";
  }
  return "text";
}

std::optional<SemanticFileKind> semantic_kind_for_path(std::string_view path) {
  switch (file_kind_for_path(path)) {
    case FileKind::Markdown:
      return SemanticFileKind::Markdown;
    case FileKind::Text:
      return SemanticFileKind::Text;
    case FileKind::Pdf:
      return SemanticFileKind::Pdf;
    case FileKind::Docx:
      return SemanticFileKind::Docx;
    default:
      return std::nullopt;
  }
}

std::vector<TextChunk> chunk_for_kind(SemanticFileKind kind, std::string_view text, const std::string& key) {
  switch (kind) {
    case SemanticFileKind::Markdown:
      return chunk_markdown(text, key);
    case SemanticFileKind::Pdf:
      return chunk_paged_text(text, key);
    case SemanticFileKind::Text:
    case SemanticFileKind::Docx:
      return chunk_plain_text(text, key);
  }
  return {};
}

IndexableText read_indexable_text(const fs::path& root, const std::string& key, SemanticFileKind kind) {
  const fs::path full = root / key;
  switch (kind) {
    case SemanticFileKind::Markdown: {
      auto read = read_utf8_file(full);
      if (!read) return {};
      return {std::move(read->bytes)};
    }
    case SemanticFileKind::Text: {
      auto binary = is_binary_file(full);
      if (!binary || *binary) return {};
      auto text = read_text_file(full);
      if (!text) return {};
      return {std::move(*text)};
    }
    case SemanticFileKind::Pdf:
    case SemanticFileKind::Docx: {
      auto cached = get_cached_text(root, key);
      if (!cached) return {std::nullopt, TextMiss::NoCachedText};
      if (trim_unicode_whitespace(*cached).empty()) return {std::nullopt, TextMiss::BlankCachedText};
      return {std::move(*cached)};
    }
  }
  return {};
}

std::string relative_index_path(const fs::path& root, std::string_view path) {
  const fs::path p(path);
  if (!p.is_absolute()) return std::string(path);
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end() && q != p.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // a root written with a trailing "/"
    if (*r != *q) return lossy_text(p);
  }
  if (r != root.end() && !(r->empty() && std::next(r) == root.end())) return lossy_text(p);
  fs::path rest;
  for (; q != p.end(); ++q) rest /= *q;
  return lossy_text(rest);
}

bool key_inside_project(const fs::path& root, std::string_view key) {
  const fs::path p(key);
  if (p.has_root_path() || key.empty()) return false;
  int depth = 0;
  for (const auto& part : p) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path resolved = fs::weakly_canonical(root / p, ec);
  if (ec) return false;
  auto r = canonical_root.begin();
  auto q = resolved.begin();
  for (; r != canonical_root.end(); ++r, ++q) {
    if (q == resolved.end() || *r != *q) return false;
  }
  return true;
}

namespace {
void walk_documents_below(const fs::path& folder, const fs::path& root,
                          std::vector<std::pair<std::string, SemanticFileKind>>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    const std::string name = lossy_text(entry.path().filename());
    if (is_skipped_dir_name(name)) continue;
    const std::string key = relative_index_path(root, entry.path().native());
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) {
      // A linked folder is walked only when it stays inside the project and
      // is not one of the folders above it (no loop).
      if (entry.is_symlink(type_ec)) {
        if (!key_inside_project(root, key)) continue;
        const fs::path target = fs::canonical(entry.path(), type_ec);
        const fs::path here = fs::canonical(folder, type_ec);
        if (type_ec || here.native().starts_with(target.native())) continue;
      }
      walk_documents_below(entry.path(), root, out);
      continue;
    }
    const auto kind = semantic_kind_for_path(name);
    if (kind != SemanticFileKind::Pdf && kind != SemanticFileKind::Docx) continue;
    if (fs::path(key).is_absolute()) continue;
    out.emplace_back(key, *kind);
  }
}
}  // namespace

std::vector<std::pair<std::string, SemanticFileKind>> walk_document_files(const fs::path& root) {
  std::vector<std::pair<std::string, SemanticFileKind>> out;
  walk_documents_below(root, root, out);
  return out;
}

std::string semantic_now() { return format_datetime_offset(utc_now()); }

EmbeddedFile embed_file_chunks(const OnnxEmbedder& embedder, std::vector<TextChunk> chunks, const std::string& key,
                               ChunkProgressLog style, const std::function<bool(const std::string&)>& id_taken,
                               const std::function<bool()>& stop) {
  EmbeddedFile out;
  const size_t n = chunks.size();
  if (style == ChunkProgressLog::FullRebuild && n > 10) {
    log_info(kLogTarget, fmt::format("  {} has {} chunks — this may take a moment", key, n));
  }
  for (size_t i = 0; i < n; ++i) {
    if (stop()) {
      out.stopped = true;
      return out;
    }
    TextChunk& chunk = chunks[i];
    const size_t number = i + 1;
    if ((style == ChunkProgressLog::FullRebuild && n > 20 && number % 10 == 0) ||
        (style == ChunkProgressLog::Incremental && i % 25 == 0)) {
      log_info(kLogTarget, fmt::format("  Embedding chunk {}/{} for {}", number, n, key));
    }
    auto vectors = embed_texts(embedder, {chunk.text});
    if (!vectors) {
      log_warn(kLogTarget, fmt::format("Failed to embed chunk {} in {}: {}", chunk.id, key, vectors.error()));
      continue;
    }
    if (vectors->empty()) continue;
    // Ids are random; one already in the index is drawn again so that no two
    // chunks ever share a vector or a text.
    while (id_taken(chunk.id) || out.texts.contains(chunk.id)) chunk.id = new_chunk_id();
    out.vectors.insert_or_assign(chunk.id, std::move(vectors->front()));
    out.texts.insert_or_assign(chunk.id, chunk.text);
    out.chunks.push_back(ChunkMetadata{chunk.id, chunk.heading, chunk.start_line, chunk.end_line, chunk.char_count});
  }
  return out;
}

}  // namespace velna
