#pragma once
// What the full rebuild, the incremental update and change detection share:
// the kinds of indexable files and their chunkers, how a path becomes an
// index key, reading a file's indexable text, and embedding one file's
// chunks with ids that are unique in the index. No function here takes a
// lock of AppState.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/semantic_records.hpp"
#include "semantic/chunker.hpp"
#include "semantic/embedder.hpp"
#include "state/app_state.hpp"

namespace velna {

// The log target of the semantic index's work.
inline constexpr std::string_view kSemanticLog = "velna_lib::semantic";

enum class SemanticFileKind { Markdown, Text, Pdf, Docx };

// "markdown", "text", "pdf" or "docx".
std::string_view semantic_file_type(SemanticFileKind kind);
// The kind of a path by its extension; none for images and other files.
std::optional<SemanticFileKind> semantic_kind_for_path(std::string_view path);
std::vector<TextChunk> chunk_for_kind(SemanticFileKind kind, std::string_view text, const std::string& key);

struct IndexWorkItem {
  std::string path;  // the index key
  SemanticFileKind kind = SemanticFileKind::Markdown;
  std::string text;
  // Taken just before the file was read, so that a save made while it is
  // indexed is later than the entry's indexed_at and is found again.
  std::string read_at;
};

// Why no text came back.
enum class TextMiss { Unreadable, NoCachedText, BlankCachedText };

struct IndexableText {
  std::optional<std::string> text;
  TextMiss miss = TextMiss::Unreadable;
};

// Markdown as strict UTF-8; text when not binary, decoded; PDF and DOCX from
// the text cache, present and not blank.
IndexableText read_indexable_text(const std::filesystem::path& root, const std::string& key, SemanticFileKind kind);

// An absolute path under the root gives the rest after the root; any other
// path its own text, unchanged (lossy UTF-8).
std::string relative_index_path(const std::filesystem::path& root, std::string_view path);

// A key that names something inside the project: relative, never climbing
// above the root, and (links followed, when it exists) resolving inside it.
bool key_inside_project(const std::filesystem::path& root, std::string_view key);

// The PDF and DOCX files of the project (index key and kind), in the order
// of the folder listings; skipped names are passed over, files and folders
// alike, and a link never leads the walk out of the project.
std::vector<std::pair<std::string, SemanticFileKind>> walk_document_files(const std::filesystem::path& root);

// The current UTC time as the index writes it.
std::string semantic_now();

// How often a file's chunk progress is logged.
enum class ChunkProgressLog { FullRebuild, Incremental };

struct EmbeddedFile {
  std::vector<ChunkMetadata> chunks;  // of the chunks that embedded, in order
  EmbeddingMap vectors;
  ChunkTextMap texts;
  bool stopped = false;  // `stop` answered true before the last chunk: the file is not done
};

// Embeds each chunk alone; a failed chunk is left out with a warning. A
// chunk id for which `id_taken` answers true (or that this file already
// used) is drawn again. `stop` is asked before each chunk.
EmbeddedFile embed_file_chunks(const OnnxEmbedder& embedder, std::vector<TextChunk> chunks, const std::string& key,
                               ChunkProgressLog style, const std::function<bool(const std::string&)>& id_taken,
                               const std::function<bool()>& stop);

}  // namespace velna
