// Shared pieces of the semantic indexing jobs.
#include "semantic/index_work.hpp"

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "file_types/file_kind.hpp"
#include "platform/project_dir.hpp"
#include "records/json/datetime.hpp"
#include "state/documents.hpp"
#include "state/walkers.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {
// Turns project paths into index keys, reads the text behind a key and embeds its chunks. A path
// is first made relative to the root, and a key can then be tested for staying inside it; the
// file's kind, taken from its extension, picks both the source of the text and the chunker.
// Embedding hands back vectors, texts and metadata keyed by the same chunk ids, and leaves merging
// them into the index to the caller.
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
  // Reached only by a value outside the enum, since the switch covers its four kinds.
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
  switch (kind) {
    case SemanticFileKind::Markdown:
    case SemanticFileKind::Text: {
      // Beneath the root by descriptors: a folder swapped for a link never
      // brings an outside file's text into the index.
      auto dir = open_project_dir(root);
      // The default result carries no text and the reason Unreadable; a document that cannot be
      // read comes back the same way below.
      if (!dir) return {};
      return {read_indexable_document(*dir, key,
                                      kind == SemanticFileKind::Markdown ? FileKind::Markdown : FileKind::Text)};
    }
    case SemanticFileKind::Pdf:
    case SemanticFileKind::Docx: {
      auto cached = get_cached_text(root, key);
      if (!cached) return {std::nullopt, TextMiss::NoCachedText};
      // The trimmed copy serves only this test; the text handed on keeps its own whitespace.
      if (trim_unicode_whitespace(*cached).empty()) return {std::nullopt, TextMiss::BlankCachedText};
      return {std::move(*cached)};
    }
  }
  return {};
}

std::string relative_index_path(const fs::path& root, std::string_view path) {
  const fs::path p(path);
  // Nothing resolves ".." here: with root /p, the path /p/../x gives ../x, which
  // key_inside_project turns down.
  if (!p.is_absolute()) return std::string(path);
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end() && q != p.end(); ++r, ++q) {
    if (r->empty() && std::next(r) == root.end()) break;  // a root written with a trailing "/"
    // Whole path parts are compared, so /p/notes-old/x.md is not taken to lie under /p/notes, as a
    // plain prefix test would have it.
    if (*r != *q) return lossy_text(p);
  }
  // The path ended before the root did, as /p does for root /p/notes, so it lies outside and keeps
  // its full text.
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
      // The depth may fall back to zero but not below: a/../b counts 1, 0, 1 and passes, while
      // a/../../b reaches -1 and is refused, even if it would lead back into the root.
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return false;
  // The weak form accepts a tail that does not exist, so the key of a deleted file can still pass;
  // the root itself must exist.
  const fs::path resolved = fs::weakly_canonical(root / p, ec);
  if (ec) return false;
  auto r = canonical_root.begin();
  auto q = resolved.begin();
  for (; r != canonical_root.end(); ++r, ++q) {
    if (q == resolved.end() || *r != *q) return false;
  }
  return true;
}

std::vector<std::pair<std::string, SemanticFileKind>> walk_document_files(const fs::path& root) {
  // The project walk goes beneath the root by descriptors.
  std::vector<std::pair<std::string, SemanticFileKind>> out;
  for (auto& key : walk_project_files(root, root)) {
    const auto kind = semantic_kind_for_path(key);
    // An empty kind equals neither value, so it is dereferenced only when set.
    if (kind == SemanticFileKind::Pdf || kind == SemanticFileKind::Docx) out.emplace_back(std::move(key), *kind);
  }
  return out;
}

std::string semantic_now() { return format_datetime_offset(utc_now()); }

EmbeddedFile embed_file_chunks(const OnnxEmbedder& embedder, std::vector<TextChunk> chunks, const std::string& key,
                               ChunkProgressLog style, const std::function<bool(const std::string&)>& id_taken,
                               const std::function<bool()>& stop) {
  EmbeddedFile out;
  const size_t n = chunks.size();
  if (style == ChunkProgressLog::FullRebuild && n > 10) {
    log_info(kSemanticLog, fmt::format("  {} has {} chunks — this may take a moment", key, n));
  }
  for (size_t i = 0; i < n; ++i) {
    if (stop()) {
      out.stopped = true;
      return out;
    }
    TextChunk& chunk = chunks[i];
    const size_t number = i + 1;
    // A rebuild of 25 chunks logs at 10 and 20; an incremental update of 60 logs at 1, 26 and 51.
    if ((style == ChunkProgressLog::FullRebuild && n > 20 && number % 10 == 0) ||
        (style == ChunkProgressLog::Incremental && i % 25 == 0)) {
      log_info(kSemanticLog, fmt::format("  Embedding chunk {}/{} for {}", number, n, key));
    }
    auto vectors = embed_texts(embedder, {chunk.text});
    if (!vectors) {
      log_warn(kSemanticLog, fmt::format("Failed to embed chunk {} in {}: {}", chunk.id, key, vectors.error()));
      continue;
    }
    // Taking front() of an empty list would be undefined, so such a chunk is left out, without a
    // warning.
    if (vectors->empty()) continue;
    // Ids are random; one already in the index is drawn again so that no two
    // chunks ever share a vector or a text.
    while (id_taken(chunk.id) || out.texts.contains(chunk.id)) chunk.id = new_chunk_id();
    // The id must be final by now, because it ties together the vector, the text and the metadata.
    out.vectors.insert_or_assign(chunk.id, std::move(vectors->front()));
    out.texts.insert_or_assign(chunk.id, chunk.text);
    out.chunks.push_back(ChunkMetadata{chunk.id, chunk.heading, chunk.start_line, chunk.end_line, chunk.char_count});
  }
  return out;
}

}  // namespace velna
