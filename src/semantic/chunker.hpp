#pragma once
// Cuts a document's text into chunks of at most 2000 bytes (small pieces are
// folded into their predecessor afterwards, which may pass that size), each
// with its heading and line range. Markdown is cut by headings, paged text
// (pages separated by U+000C) by page, plain text and DOCX text as a whole;
// all three pack paragraphs, then sentences, then lines and spaces. Sizes
// count UTF-8 bytes and no cut falls inside a character. Pure functions
// apart from the random chunk ids; safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velna {

inline constexpr size_t kChunkLimitBytes = 2000;
inline constexpr size_t kSmallPieceBytes = 100;

struct TextChunk {
  std::string id;  // 8 lowercase hex digits
  std::string file_path;
  std::string text;  // exactly as cut, not trimmed
  std::optional<std::string> heading;
  std::uint64_t start_line = 0;  // 0-based lines of the LF split, inclusive
  std::uint64_t end_line = 0;
  std::uint64_t char_count = 0;  // bytes of text
};

struct ChunkPiece {
  std::string text;
  std::optional<std::string> heading;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
};

std::vector<TextChunk> chunk_markdown(std::string_view content, const std::string& file_path);
std::vector<TextChunk> chunk_paged_text(std::string_view content, const std::string& file_path);
std::vector<TextChunk> chunk_plain_text(std::string_view content, const std::string& file_path);

std::vector<std::string> pack_paragraphs(std::string_view text);
std::vector<std::string> split_oversized_piece(std::string_view text);
std::vector<TextChunk> merge_small_pieces(std::vector<ChunkPiece> pieces, const std::string& file_path);

// The first 8 characters of a new random version-4 UUID.
std::string new_chunk_id();

}  // namespace velna
