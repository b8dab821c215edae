// The three chunkers and their shared packing, cutting and merging.
#include "semantic/chunker.hpp"

#include <algorithm>

#include "graph/link_parser.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

// The parts between the separators, left to right without overlap; a text
// without one is one part, and a separator at the end leaves an empty part.
std::vector<std::string_view> split_on(std::string_view text, std::string_view sep) {
  // The parts are views into `text`, so they are valid only while the caller's buffer lives.
  // Separators are matched from the left: cutting "a\n\n\nb" at "\n\n" gives "a" and "\nb".
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

std::vector<std::string_view> split_lines(std::string_view text) { return split_on(text, "\n"); }

// Joins `part` to the open piece with `sep` when the result stays within the
// limit (an empty open piece takes the part alone); true when it did.
bool join_if_fits(std::string& open, std::string_view sep, std::string_view part) {
  // The separator counts only when something is already open, and a piece of exactly the limit
  // still fits: 1200 + 2 + 798 = 2000 joins, one byte more does not. On false `open` is untouched,
  // so the caller has to emit it before starting anew.
  const size_t candidate = open.empty() ? part.size() : open.size() + sep.size() + part.size();
  if (candidate > kChunkLimitBytes) return false;
  if (!open.empty()) open += sep;
  open += part;
  return true;
}

// Emits the open piece when it holds anything and leaves it empty.
void emit_open(std::vector<std::string>& out, std::string& open) {
  if (!open.empty()) out.push_back(std::move(open));
  // A moved-from string has unspecified content, so it is cleared before the next join tests it
  // for emptiness.
  open.clear();
}

bool is_blank(std::string_view s) { return trim_unicode_whitespace(s).empty(); }

std::uint64_t count_lf(std::string_view s) { return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n')); }

// Bytes of the white-space characters at the start of s.
size_t leading_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    const size_t len = decode_utf8_at(s, i, cp);
    // A decoded length of 0 has to end the loop, since i would no longer advance.
    if (len == 0 || !is_unicode_white_space(cp)) break;
    i += len;
  }
  return i;
}

// Pieces with lines counted by a cursor; `cap` limits the end line.
void add_packed(std::vector<ChunkPiece>& out, const std::vector<std::string>& texts,
                const std::optional<std::string>& heading, std::uint64_t cursor, std::optional<std::uint64_t> cap) {
  for (const auto& t : texts) {
    const std::uint64_t n = count_lf(t);
    std::uint64_t end = cursor + n;
    if (cap) end = std::min(end, *cap);
    out.push_back(ChunkPiece{t, heading, cursor, end});
    cursor += n + 1;
  }
}

// Sentence groups of a paragraph longer than the limit.
std::vector<std::string> sentence_pieces(std::string_view p) {
  std::vector<std::string> emitted;
  std::string group;
  size_t pos = 0;
  while (true) {
    size_t end = std::string_view::npos;
    // A sentence ends at '.', '!' or '?' directly followed by a space, so "3.14" stays whole while
    // "e.g. this" is cut. The mark stays with its sentence; the space is dropped here and put back
    // when sentences are joined.
    for (size_t i = pos; i + 1 < p.size(); ++i) {
      if ((p[i] == '.' || p[i] == '!' || p[i] == '?') && p[i + 1] == ' ') {
        end = i;
        break;
      }
    }
    if (end == std::string_view::npos) break;
    const std::string_view s = p.substr(pos, end + 1 - pos);
    pos = end + 2;
    if (!join_if_fits(group, " ", s)) {
      emit_open(emitted, group);
      // A sentence that is itself over the limit may become the group; nothing more fits onto it,
      // and the pass over `emitted` below cuts it.
      group = std::string(s);
    }
  }
  const std::string_view rest = p.substr(std::min(pos, p.size()));
  if (rest.empty()) {
    if (!group.empty()) emitted.push_back(group);
  } else if (group.empty()) {
    emitted.emplace_back(rest);
  } else if (group.size() + 1 + rest.size() <= kChunkLimitBytes) {
    emitted.push_back(group + " " + std::string(rest));
  } else {
    emitted.push_back(group);
    emitted.emplace_back(rest);
  }
  std::vector<std::string> out;
  for (auto& e : emitted) {
    if (e.size() > kChunkLimitBytes) {
      for (auto& piece : split_oversized_piece(e)) out.push_back(std::move(piece));
    } else {
      out.push_back(std::move(e));
    }
  }
  if (out.empty()) out = split_oversized_piece(p);
  return out;
}

}  // namespace

std::vector<std::string> pack_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::string open;
  // Paragraphs are packed greedily in order. One that is too long is cut into sentence groups only
  // after the open piece is emitted, which keeps the text in order, and the next paragraph then
  // starts a fresh piece instead of joining the last group. Empty text gives no pieces.
  for (const std::string_view p : split_on(text, "\n\n")) {
    if (join_if_fits(open, "\n\n", p)) continue;
    emit_open(out, open);
    if (p.size() <= kChunkLimitBytes) {
      open = std::string(p);
    } else {
      for (auto& piece : sentence_pieces(p)) out.push_back(std::move(piece));
    }
  }
  emit_open(out, open);
  return out;
}

std::vector<std::string> split_oversized_piece(std::string_view text) {
  std::vector<std::string> out;
  std::string open;
  for (const std::string_view line : split_lines(text)) {
    if (join_if_fits(open, "\n", line)) continue;
    emit_open(out, open);
    if (line.size() <= kChunkLimitBytes) {
      open = std::string(line);
      continue;
    }
    std::vector<std::string> fragments;
    std::string_view rest = line;
    while (rest.size() > kChunkLimitBytes) {
      // The cut goes to the last space within the limit. A space at position 0 counts as none,
      // because cutting there would emit an empty fragment.
      const size_t space = rest.substr(0, kChunkLimitBytes).rfind(' ');
      size_t cut = space;
      if (space == std::string_view::npos || space == 0) {
        // Without a usable space the cut steps back over UTF-8 continuation bytes to the start of
        // a character: one occupying bytes 1999 to 2001 moves the cut from 2000 to 1999. Reading
        // rest[cut] is in range because rest is longer than the limit.
        cut = kChunkLimitBytes;
        while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      }
      fragments.emplace_back(rest.substr(0, cut));
      rest = rest.substr(cut);
      rest = rest.substr(leading_white_space(rest));
    }
    if (!rest.empty()) fragments.emplace_back(rest);
    for (size_t i = 0; i + 1 < fragments.size(); ++i) out.push_back(std::move(fragments[i]));
    // The last fragment stays open so that the following lines can still join it.
    if (!fragments.empty()) open = std::move(fragments.back());
  }
  emit_open(out, open);
  // Text made only of LFs leaves nothing open, so it is returned as it is; the result always has
  // at least one piece.
  if (out.empty()) out.emplace_back(text);
  return out;
}

std::vector<TextChunk> merge_small_pieces(std::vector<ChunkPiece> pieces, const std::string& file_path) {
  std::vector<ChunkPiece> merged;
  for (auto& piece : pieces) {
    // Smallness is measured without surrounding white space, but the whole text is appended and
    // the chunk limit is not checked again: 2000 + 2 + 40 gives 2042 bytes. A small piece under a
    // different heading stays on its own, as does a small first piece.
    if (!merged.empty() && trim_unicode_whitespace(piece.text).size() < kSmallPieceBytes &&
        piece.heading == merged.back().heading) {
      merged.back().text += "\n\n";
      merged.back().text += piece.text;
      merged.back().end_line = piece.end_line;
      continue;
    }
    merged.push_back(std::move(piece));
  }
  std::vector<TextChunk> chunks;
  for (auto& piece : merged) {
    if (is_blank(piece.text)) continue;
    // Taken before the text is moved out: the braced initialiser runs left to right, so a size
    // read inside it would come too late.
    const std::uint64_t size = piece.text.size();
    chunks.push_back(TextChunk{new_chunk_id(), file_path, std::move(piece.text), std::move(piece.heading),
                               piece.start_line, piece.end_line, size});
  }
  return chunks;
}

std::vector<TextChunk> chunk_markdown(std::string_view content, const std::string& file_path) {
  if (is_blank(content)) return {};
  // Sections follow the link graph's reading of the headings.
  const auto headings = parse_graph_content(content).headings;
  const auto lines = split_lines(content);
  // split_lines returns at least one part, so this cannot wrap below zero.
  const std::uint64_t last = lines.size() - 1;
  struct Section {
    std::optional<std::string> heading;
    std::uint64_t start, end;
  };
  std::vector<Section> sections;
  if (headings.empty()) {
    sections.push_back({std::nullopt, 0, last});
  } else {
    if (headings.front().line > 0) sections.push_back({std::nullopt, 0, headings.front().line - 1});
    for (size_t i = 0; i < headings.size(); ++i) {
      const std::uint64_t end = i + 1 < headings.size() ? headings[i + 1].line - 1 : last;
      sections.push_back({headings[i].text, headings[i].line, end});
    }
  }
  std::vector<ChunkPiece> pieces;
  for (auto& s : sections) {
    // Clamping the end and skipping sections that start beyond it keeps the `lines` index below in
    // range.
    s.end = std::min(s.end, last);
    if (s.start > s.end) continue;
    std::string text;
    for (std::uint64_t i = s.start; i <= s.end; ++i) {
      if (i > s.start) text += '\n';
      text += lines[i];
    }
    if (is_blank(text)) continue;
    if (text.size() <= kChunkLimitBytes) {
      pieces.push_back(ChunkPiece{std::move(text), s.heading, s.start, s.end});
    } else {
      add_packed(pieces, pack_paragraphs(text), s.heading, s.start, s.end);
    }
  }
  return merge_small_pieces(std::move(pieces), file_path);
}

std::vector<TextChunk> chunk_paged_text(std::string_view content, const std::string& file_path) {
  if (is_blank(content)) return {};
  std::vector<ChunkPiece> pieces;
  std::uint64_t page_no = 1, offset = 0;
  for (const std::string_view page : split_on(content, "\f")) {
    const std::uint64_t n = count_lf(page);
    const std::string heading = "Page " + std::to_string(page_no);
    // A blank page gives no piece but still advances the page number, so in "A\f\fC" the text C is
    // labelled "Page 3".
    if (!is_blank(page)) {
      if (page.size() <= kChunkLimitBytes) {
        pieces.push_back(ChunkPiece{std::string(page), heading, offset, offset + n});
      } else {
        add_packed(pieces, pack_paragraphs(page), heading, offset, std::nullopt);
      }
    }
    offset += n + 1;
    ++page_no;
  }
  return merge_small_pieces(std::move(pieces), file_path);
}

std::vector<TextChunk> chunk_plain_text(std::string_view content, const std::string& file_path) {
  if (is_blank(content)) return {};
  std::vector<ChunkPiece> pieces;
  // No piece has a heading here, so each small piece after the first is folded into the one before
  // it.
  add_packed(pieces, pack_paragraphs(content), std::nullopt, 0, std::nullopt);
  return merge_small_pieces(std::move(pieces), file_path);
}

// Eight hex digits can repeat, and no check is made here; the full rebuild compares ids with those
// already taken and draws again.
std::string new_chunk_id() { return short_uuid_id(8); }

}  // namespace velna
