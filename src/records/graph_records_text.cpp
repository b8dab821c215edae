#include "records/graph_records_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "encoding/utf8.hpp"
#include "platform/memory_advice.hpp"
#include "support/parallel_for.hpp"
#include "support/text.hpp"

namespace velna {
namespace {

// ---------------------------------------------------------------- writing

// What each byte becomes inside a JSON string: itself, a two-byte escape
// (\" \\ \b \t \n \f \r) or \u00XX.
struct EscapeTable {
  std::array<std::uint8_t, 256> size{};
  std::array<char, 256> letter{};
  constexpr EscapeTable() {
    for (int c = 0; c < 256; ++c) size[c] = 1;
    for (int c = 0; c < 0x20; ++c) size[c] = 6;
    const std::pair<char, char> two[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'},
                                         {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
    for (const auto& [c, l] : two) {
      size[static_cast<unsigned char>(c)] = 2;
      letter[static_cast<unsigned char>(c)] = l;
    }
  }
};
constexpr EscapeTable kEscapes;

size_t decimal_digits(std::uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Whether any of the 8 bytes of w needs an escape (below 0x20, '"' or
// '\\'): exact for the question "any", so runs without one are copied whole.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
inline bool needs_escape(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) != 0;
}
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The position of the first byte of s at or after i that needs an escape,
// or s.size().
inline size_t next_escape(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    if (needs_escape(load8(s.data() + i))) break;
  }
  for (; i < s.size(); ++i) {
    if (kEscapes.size[static_cast<unsigned char>(s[i])] != 1) return i;
  }
  return i;
}

constexpr char kSpaces[] = "        ";  // eight

// Counts the bytes a piece takes in both layouts at once: the compact text,
// and what the pretty one adds (line ends, indentation, a space after each
// colon).
struct Measure {
  size_t n = 0;      // compact
  size_t extra = 0;  // pretty minus compact
  void put(char) { ++n; }
  template <size_t N>
  void lit(const char (&)[N]) {
    n += N - 1;
  }
  void newline(size_t depth) { extra += 1 + 2 * depth; }
  void colon() {
    ++n;
    ++extra;
  }
  void number(std::uint64_t v) { n += decimal_digits(v); }
  void raw(std::string_view s) { n += s.size(); }
  void string(std::string_view s) {
    n += 2 + s.size();
    for (size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
      n += kEscapes.size[static_cast<unsigned char>(s[i])] - 1u;
    }
  }
  void text(const SharedText& t) {
    if (t.json_plain()) {
      n += 2 + t.size();
    } else {
      string(t.view());
    }
  }
};

// Writes a piece, in one layout, into room the measure found exactly.
template <bool Pretty>
struct Emit {
  char* p;
  void put(char c) { *p++ = c; }
  template <size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  }
  void newline(size_t depth) {
    if constexpr (Pretty) {
      *p++ = '\n';
      size_t k = 2 * depth;
      for (; k >= 8; k -= 8) lit(kSpaces);
      for (; k > 0; --k) *p++ = ' ';
    }
  }
  void colon() {
    if constexpr (Pretty) {
      lit(": ");
    } else {
      *p++ = ':';
    }
  }
  void number(std::uint64_t v) { p = std::to_chars(p, p + 20, v).ptr; }
  void raw(std::string_view s) {
    if (s.empty()) return;  // an empty view may hold no pointer at all
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  void string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = '"';
    size_t start = 0;
    for (size_t i = next_escape(s, 0); i < s.size(); i = next_escape(s, i + 1)) {
      raw(s.substr(start, i - start));
      start = i + 1;
      const auto c = static_cast<unsigned char>(s[i]);
      *p++ = '\\';
      if (kEscapes.size[c] == 2) {
        *p++ = kEscapes.letter[c];
      } else {
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 15];
      }
    }
    raw(s.substr(start));
    *p++ = '"';
  }
  void text(const SharedText& t) {
    if (t.json_plain()) {
      *p++ = '"';
      raw(t.view());
      *p++ = '"';
    } else {
      string(t.view());
    }
  }
};

std::string_view link_type_text(LinkType t) {
  switch (t) {
    case LinkType::WikiLink: return "\"wiki_link\"";
    case LinkType::ImageRef: return "\"image_ref\"";
    case LinkType::MarkdownLink: return "\"markdown_link\"";
  }
  return "\"wiki_link\"";
}

// The texts an element will read, asked for a few elements ahead: the
// texts live apart from the records, and waiting for each in turn is most
// of a writer's time.
inline void prefetch(const SharedText& t) { __builtin_prefetch(t.data()); }
inline void prefetch(const OutgoingLink& l) {
  prefetch(l.target);
  prefetch(l.display_text);
  prefetch(l.context);
}
inline void prefetch(const BacklinkEntry& b) {
  prefetch(b.source);
  prefetch(b.display_text);
  prefetch(b.context);
}
inline void prefetch(const BrokenLink& b) {
  prefetch(b.source);
  prefetch(b.target);
}
inline void prefetch(const GraphHeading& h) { prefetch(h.text); }
constexpr size_t kPrefetchAhead = 4;

// The codec's two layouts for the graph's records: pretty puts each member
// and element on its own line, indented two spaces a level; the writer
// decides what a line end and a colon are.
template <class Out>
struct Layout {
  Out& out;

  void line(size_t depth) { out.newline(depth); }
  // The separator, the line and the key of a record's member.
  template <size_t N>
  void member(size_t depth, bool first, const char (&name)[N]) {
    if (!first) out.put(',');
    line(depth);
    out.put('"');
    out.lit(name);
    out.put('"');
    out.colon();
  }
  void key(size_t depth, size_t i, const SharedText& k) {
    if (i > 0) out.put(',');
    line(depth);
    out.text(k);
    out.colon();
  }
  template <class T, class F>
  void list(const std::vector<T>& items, size_t depth, F&& each) {
    if (items.empty()) {
      out.lit("[]");
      return;
    }
    out.put('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + kPrefetchAhead < items.size()) prefetch(items[i + kPrefetchAhead]);
      if (i > 0) out.put(',');
      line(depth + 1);
      each(items[i], depth + 1);
    }
    line(depth);
    out.put(']');
  }
  void close(size_t depth, char bracket) {
    line(depth);
    out.put(bracket);
  }

  void text(const SharedText& t, size_t) { out.text(t); }
  void link_type(LinkType t) { out.raw(link_type_text(t)); }
  void link(const OutgoingLink& l, size_t d) {
    out.put('{');
    member(d + 1, true, "target");
    out.text(l.target);
    member(d + 1, false, "display_text");
    out.text(l.display_text);
    member(d + 1, false, "anchor");
    if (l.anchor) {
      out.text(*l.anchor);
    } else {
      out.lit("null");
    }
    member(d + 1, false, "line");
    out.number(l.line);
    member(d + 1, false, "context");
    out.text(l.context);
    member(d + 1, false, "link_type");
    link_type(l.link_type);
    close(d, '}');
  }
  void heading(const GraphHeading& h, size_t d) {
    out.put('{');
    member(d + 1, true, "text");
    out.text(h.text);
    member(d + 1, false, "level");
    out.number(h.level);
    member(d + 1, false, "line");
    out.number(h.line);
    close(d, '}');
  }
  void backlink(const BacklinkEntry& b, size_t d) {
    out.put('{');
    member(d + 1, true, "source");
    out.text(b.source);
    member(d + 1, false, "display_text");
    out.text(b.display_text);
    member(d + 1, false, "context");
    out.text(b.context);
    member(d + 1, false, "line");
    out.number(b.line);
    close(d, '}');
  }
  void broken(const BrokenLink& b, size_t d) {
    out.put('{');
    member(d + 1, true, "source");
    out.text(b.source);
    member(d + 1, false, "target");
    out.text(b.target);
    member(d + 1, false, "line");
    out.number(b.line);
    member(d + 1, false, "link_type");
    link_type(b.link_type);
    close(d, '}');
  }
  void entry(const FileGraphEntry& e, size_t d) {
    out.put('{');
    member(d + 1, true, "file_type");
    out.text(e.file_type);
    member(d + 1, false, "tags");
    list(e.tags, d + 1, [&](const SharedText& t, size_t dd) { text(t, dd); });
    member(d + 1, false, "tags_source");
    out.text(e.tags_source);
    member(d + 1, false, "outgoing_links");
    list(e.outgoing_links, d + 1, [&](const OutgoingLink& l, size_t dd) { link(l, dd); });
    member(d + 1, false, "headings");
    list(e.headings, d + 1, [&](const GraphHeading& h, size_t dd) { heading(h, dd); });
    member(d + 1, false, "content_hash");
    out.text(e.content_hash);
    close(d, '}');
  }
  // The opening of a member of the index that holds a map or a list: the
  // bracket alone, or both brackets when it is empty.
  template <size_t N>
  void open(const char (&name)[N], bool empty, char bracket) {
    member(1, false, name);
    out.put(bracket);
    if (empty) out.put(bracket == '{' ? '}' : ']');
  }
};

// Runs of about this many elements make one piece.
constexpr size_t kFilesPerPiece = 64;
constexpr size_t kBacklinkKeysPerPiece = 64;
constexpr size_t kTagsPerPiece = 256;
constexpr size_t kBrokenPerPiece = 2048;

}  // namespace

template <class Out>
void GraphTextPieces::render(const Piece& piece, Out& out) const {
  Layout<Out> w{out};
  const GraphIndex& g = index_;
  switch (piece.part) {
    case Part::Head:
      out.put('{');
      w.member(1, true, "version");
      out.number(g.version);
      w.member(1, false, "updated_at");
      out.string(g.updated_at);
      w.open("files", g.files.empty(), '{');
      return;
    case Part::Files:
      for (size_t i = piece.begin; i < piece.end; ++i) {
        if (i + 1 < piece.end) __builtin_prefetch(files_[i + 1]->second.outgoing_links.data());
        w.key(2, i, files_[i]->first);
        w.entry(files_[i]->second, 2);
      }
      return;
    case Part::AfterFiles:
      if (!g.files.empty()) w.close(1, '}');
      w.open("backlinks", g.backlinks.empty(), '{');
      return;
    case Part::Backlinks:
      for (size_t i = piece.begin; i < piece.end; ++i) {
        w.key(2, i, backlinks_[i]->first);
        w.list(backlinks_[i]->second, 2, [&](const BacklinkEntry& b, size_t d) { w.backlink(b, d); });
      }
      return;
    case Part::AfterBacklinks:
      if (!g.backlinks.empty()) w.close(1, '}');
      w.open("tags_index", g.tags_index.empty(), '{');
      return;
    case Part::Tags:
      for (size_t i = piece.begin; i < piece.end; ++i) {
        w.key(2, i, tags_[i]->first);
        w.list(tags_[i]->second, 2, [&](const SharedText& t, size_t d) { w.text(t, d); });
      }
      return;
    case Part::AfterTags:
      if (!g.tags_index.empty()) w.close(1, '}');
      w.open("broken_links", g.broken_links.empty(), '[');
      return;
    case Part::Broken:
      for (size_t i = piece.begin; i < piece.end; ++i) {
        if (i + kPrefetchAhead < piece.end) prefetch(g.broken_links[i + kPrefetchAhead]);
        if (i > 0) out.put(',');
        w.line(2);
        w.broken(g.broken_links[i], 2);
      }
      return;
    case Part::Tail:
      if (!g.broken_links.empty()) w.close(1, ']');
      w.close(0, '}');
      return;
  }
}

GraphTextPieces::GraphTextPieces(const GraphIndex& index, unsigned threads) : index_(index) {
  files_.reserve(index.files.size());
  for (auto it = index.files.begin(); it != index.files.end(); ++it) files_.push_back(it);
  backlinks_.reserve(index.backlinks.size());
  for (auto it = index.backlinks.begin(); it != index.backlinks.end(); ++it) backlinks_.push_back(it);
  tags_.reserve(index.tags_index.size());
  for (auto it = index.tags_index.begin(); it != index.tags_index.end(); ++it) tags_.push_back(it);

  auto runs = [&](Part part, size_t n, size_t per_piece) {
    for (size_t b = 0; b < n; b += per_piece) pieces_.push_back(Piece{part, b, std::min(n, b + per_piece)});
  };
  pieces_.push_back(Piece{Part::Head});
  runs(Part::Files, files_.size(), kFilesPerPiece);
  pieces_.push_back(Piece{Part::AfterFiles});
  runs(Part::Backlinks, backlinks_.size(), kBacklinkKeysPerPiece);
  pieces_.push_back(Piece{Part::AfterBacklinks});
  runs(Part::Tags, tags_.size(), kTagsPerPiece);
  pieces_.push_back(Piece{Part::AfterTags});
  runs(Part::Broken, index.broken_links.size(), kBrokenPerPiece);
  pieces_.push_back(Piece{Part::Tail});

  parallel_for(pieces_.size(), threads, 8, [&](size_t i) {
    Measure m;
    render(pieces_[i], m);
    pieces_[i].length[0] = m.n;
    pieces_[i].length[1] = m.n + m.extra;
  });
  for (Piece& p : pieces_) {
    for (int layout = 0; layout < 2; ++layout) {
      p.offset[layout] = total_[layout];
      total_[layout] += p.length[layout];
    }
  }
}

void GraphTextPieces::write(size_t i, bool pretty, char* out) const {
  if (pretty) {
    Emit<true> e{out};
    render(pieces_[i], e);
  } else {
    Emit<false> e{out};
    render(pieces_[i], e);
  }
}

std::string graph_index_text(const GraphTextPieces& pieces, bool pretty, unsigned threads) {
  std::string text;
  reserve_backed(text, pieces.size(pretty));
  text.resize(pieces.size(pretty));
  parallel_for(pieces.count(), threads, 8,
               [&](size_t i) { pieces.write(i, pretty, text.data() + pieces.offset(i, pretty)); });
  return text;
}

bool stream_graph_index_text(const GraphTextPieces& pieces, bool pretty, unsigned threads,
                             const std::function<bool(std::string_view)>& sink, size_t run_bytes) {
  std::string run;
  // One buffer serves every run: backed once, it is not faulted in again
  // page by page for each stretch.
  reserve_backed(run, std::min(run_bytes, pieces.size(pretty)));
  for (size_t first = 0; first < pieces.count();) {
    // The pieces follow each other in the text: a run is one stretch of it.
    size_t end = first + 1;
    const size_t start = pieces.offset(first, pretty);
    while (end < pieces.count() && pieces.offset(end, pretty) + pieces.length(end, pretty) - start <= run_bytes) ++end;
    const size_t last = end - 1;
    run.resize(pieces.offset(last, pretty) + pieces.length(last, pretty) - start);
    parallel_for(end - first, threads, 1,
                 [&](size_t i) { pieces.write(first + i, pretty, run.data() + pieces.offset(first + i, pretty) - start); });
    if (!run.empty() && !sink(run)) return false;
    first = end;
  }
  return true;
}

std::string graph_index_text(const GraphIndex& index, bool pretty, unsigned threads) {
  return graph_index_text(GraphTextPieces(index, threads), pretty, threads);
}

}  // namespace velna

// ---------------------------------------------------------------- reading

namespace velna {
namespace {

// Reads the layout this program writes; any other form answers false and
// leaves the decision to the codec's reader.
class StrictReader {
 public:
  StrictReader(std::string_view text, const std::function<bool(size_t)>& go_on, GraphDerived derived)
      : s_(text), go_on_(go_on), derived_(derived) {}

  bool index(GraphIndex& g) {
    if (!open('{') || !key("version") || !u32(g.version) || !next() || !key("updated_at")) return false;
    std::string_view stamp;
    if (!string(stamp)) return false;
    g.updated_at.assign(stamp);
    if (!next() || !key("files") || !map(g.files, [&](SharedText k, FileGraphEntry& e) {
          if (!entry(e)) return false;
          by_key_.emplace(k.data(), &e);
          return true;
        })) {
      return false;
    }
    if (derived_ == GraphDerived::Skip) {
      // The derived collections are passed over whole; the caller computes them.
      if (!next() || !key("backlinks") || !skip_value('{') || !next() || !key("tags_index") || !skip_value('{') ||
          !next() || !key("broken_links") || !skip_value('[')) {
        return false;
      }
      if (!close('}')) return false;
      skip_ws();
      return i_ == s_.size();
    }
    if (!next() || !key("backlinks") ||
        !map(g.backlinks, [&](const SharedText&, std::vector<BacklinkEntry>& list) {
          return array(list, [&](BacklinkEntry& b) { return backlink(b); });
        })) {
      return false;
    }
    if (!next() || !key("tags_index") ||
        !map(g.tags_index, [&](const SharedText&, std::vector<SharedText>& keys) {
          return array(keys, [&](SharedText& t) { return text(t); });
        })) {
      return false;
    }
    if (!next() || !key("broken_links") || !array(g.broken_links, [&](BrokenLink& b) { return broken(b); })) {
      return false;
    }
    if (!close('}')) return false;
    skip_ws();
    return i_ == s_.size();
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool at(char c) {
    skip_ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool open(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool close(char c) { return open(c); }
  bool next() { return open(','); }
  // A member's key exactly as written, and its colon.
  bool key(std::string_view name) {
    if (!at('"') || s_.compare(i_ + 1, name.size(), name) != 0 || i_ + 1 + name.size() >= s_.size() ||
        s_[i_ + 1 + name.size()] != '"') {
      return false;
    }
    i_ += name.size() + 2;
    return open(':');
  }

  // A string token: a view of the text when it holds no escape, else the
  // decoded bytes in scratch_.
  bool string(std::string_view& out) {
    if (!open('"')) return false;
    const size_t start = i_;
    i_ = next_escape(s_, i_);  // the closing quote, unless an escape or a control byte comes first
    if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
    if (s_[i_] == '"') {
      out = s_.substr(start, i_ - start);
      ++i_;
      return valid(out);
    }
    scratch_.assign(s_, start, i_ - start);
    while (true) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        scratch_ += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          if (s_.size() - i_ < 4) return false;
          std::uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const char h = s_[i_ + k];
            const int v = hex_digit_value(h);
            if (v < 0) return false;
            cp = cp * 16 + static_cast<std::uint32_t>(v);
          }
          i_ += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are the codec's to judge
          append_utf8(scratch_, cp);
          break;
        }
        default: return false;
      }
    }
    out = scratch_;
    return valid(out);
  }
  // Passes over one object or array opening with `bracket`: brackets
  // balanced, strings closed, no control byte inside a string. Its contents
  // are not otherwise judged (nothing of them is kept).
  bool skip_value(char bracket) {
    if (!at(bracket)) return false;
    size_t depth = 0;
    size_t ask_at = i_ + kSkipAskEvery;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') {
        for (;;) {
          const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
          if (!q) return false;
          const size_t end = static_cast<const char*>(q) - s_.data();
          size_t slashes = 0;
          while (end - slashes > i_ && s_[end - slashes - 1] == '\\') ++slashes;
          i_ = end + 1;
          if (slashes % 2 == 0) break;
        }
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        if (--depth == 0) return true;
      }
      if (go_on_ && i_ >= ask_at) {
        ask_at = i_ + kSkipAskEvery;
        if (!go_on_(i_)) return false;
      }
    }
    return false;
  }

  static bool valid(std::string_view s) { return skip_ascii(s, 0) == s.size() || is_valid_utf8(s); }

  bool text(SharedText& out) {
    std::string_view v;
    if (!string(v)) return false;
    out = texts_.intern(v);
    return true;
  }
  bool unique_text(SharedText& out) {
    std::string_view v;
    if (!string(v)) return false;
    out = SharedText(v);
    return true;
  }

  bool u64(std::uint64_t& out) {
    skip_ws();
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    const size_t n = i_ - start;
    if (n == 0 || n > 20 || (n > 1 && s_[start] == '0')) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    const auto r = std::from_chars(s_.data() + start, s_.data() + i_, out);
    return r.ec == std::errc() && r.ptr == s_.data() + i_;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!u64(v) || v > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  bool link_type(LinkType& out) {
    std::string_view v;
    if (!string(v)) return false;
    if (v == "wiki_link") {
      out = LinkType::WikiLink;
    } else if (v == "image_ref") {
      out = LinkType::ImageRef;
    } else if (v == "markdown_link") {
      out = LinkType::MarkdownLink;
    } else {
      return false;
    }
    return true;
  }

  template <class T, class F>
  bool array(std::vector<T>& out, F&& element) {
    if (!open('[')) return false;
    if (at(']')) {
      ++i_;
      return true;
    }
    do {
      out.emplace_back();
      if (!element(out.back())) return false;
    } while (next());
    return close(']');
  }

  // One entry's array, gathered in `room` (kept from entry to entry) and
  // then moved into a vector of its exact size: grown element by element,
  // every entry's vectors were allocated again and again, and kept up to
  // twice the room they need.
  template <class T, class F>
  bool exact_array(std::vector<T>& out, std::vector<T>& room, F&& element) {
    room.clear();
    if (!array(room, std::forward<F>(element))) return false;
    out.reserve(room.size());
    std::move(room.begin(), room.end(), std::back_inserter(out));
    return true;
  }

  // A map in any key order; a repeated key keeps its last value.
  template <class Map, class F>
  bool map(Map& out, F&& value) {
    if (!open('{')) return false;
    if (at('}')) {
      ++i_;
      return true;
    }
    do {
      if (go_on_ && ++since_asked_ >= kAskEvery) {
        since_asked_ = 0;
        if (!go_on_(i_)) return false;
      }
      SharedText k;
      if (!text(k) || !open(':')) return false;
      typename Map::mapped_type v{};
      if (out.contains(k.view())) return false;  // rare: the codec settles which one stays
      auto it = out.emplace_hint(out.end(), k, std::move(v));
      if (!value(it->first, it->second)) return false;
    } while (next());
    return close('}');
  }

  bool link(OutgoingLink& l) {
    if (!open('{') || !key("target") || !text(l.target) || !next() || !key("display_text") ||
        !text(l.display_text) || !next() || !key("anchor")) {
      return false;
    }
    if (at('n')) {
      if (s_.compare(i_, 4, "null") != 0) return false;
      i_ += 4;
    } else {
      l.anchor.emplace();
      if (!text(*l.anchor)) return false;
    }
    return next() && key("line") && u64(l.line) && next() && key("context") && unique_text(l.context) && next() &&
           key("link_type") && link_type(l.link_type) && close('}');
  }
  bool heading(GraphHeading& h) {
    return open('{') && key("text") && text(h.text) && next() && key("level") && u64(h.level) && next() &&
           key("line") && u64(h.line) && close('}');
  }
  bool entry(FileGraphEntry& e) {
    return open('{') && key("file_type") && text(e.file_type) && next() && key("tags") &&
           exact_array(e.tags, tags_room_, [&](SharedText& t) { return text(t); }) && next() &&
           key("tags_source") && text(e.tags_source) && next() && key("outgoing_links") &&
           exact_array(e.outgoing_links, links_room_, [&](OutgoingLink& l) { return link(l); }) && next() &&
           key("headings") && exact_array(e.headings, headings_room_, [&](GraphHeading& h) { return heading(h); }) &&
           next() && key("content_hash") && unique_text(e.content_hash) && close('}');
  }
  // A backlink shares its context with the link it stands for, when the
  // source's entry holds that link.
  bool backlink(BacklinkEntry& b) {
    std::string_view context;
    if (!open('{') || !key("source") || !text(b.source) || !next() || !key("display_text") ||
        !text(b.display_text) || !next() || !key("context") || !string(context) || !next() || !key("line") ||
        !u64(b.line) || !close('}')) {
      return false;
    }
    if (const auto it = by_key_.find(b.source.data()); it != by_key_.end()) {
      const auto& links = it->second->outgoing_links;
      auto l = std::lower_bound(links.begin(), links.end(), b.line,
                                [](const OutgoingLink& x, std::uint64_t line) { return x.line < line; });
      for (; l != links.end() && l->line == b.line; ++l) {
        if (l->context == context) {
          b.context = l->context;
          return true;
        }
      }
    }
    b.context = SharedText(context);
    return true;
  }
  bool broken(BrokenLink& b) {
    return open('{') && key("source") && text(b.source) && next() && key("target") && text(b.target) && next() &&
           key("line") && u64(b.line) && next() && key("link_type") && link_type(b.link_type) && close('}');
  }

  static constexpr size_t kAskEvery = 64;  // map members between two questions
  static constexpr size_t kSkipAskEvery = size_t{1} << 22;  // bytes passed over between two questions

  std::string_view s_;
  const std::function<bool(size_t)>& go_on_;
  GraphDerived derived_;
  size_t since_asked_ = 0;
  size_t i_ = 0;
  std::string scratch_;
  std::vector<SharedText> tags_room_;
  std::vector<OutgoingLink> links_room_;
  std::vector<GraphHeading> headings_room_;
  TextInterner texts_{1 << 16};
  std::unordered_map<const char*, const FileGraphEntry*> by_key_;  // a file key's block to its entry
};

template <class F>
void for_each_text(GraphIndex& g, F&& f) {
  for (auto& [key, e] : g.files) {
    f(e.file_type);
    for (auto& t : e.tags) f(t);
    f(e.tags_source);
    for (auto& l : e.outgoing_links) {
      f(l.target);
      f(l.display_text);
      if (l.anchor) f(*l.anchor);
      f(l.context);
    }
    for (auto& h : e.headings) f(h.text);
  }
  for (auto& [key, list] : g.backlinks) {
    for (auto& b : list) {
      f(b.source);
      f(b.display_text);
      f(b.context);
    }
  }
  for (auto& [tag, keys] : g.tags_index) {
    for (auto& k : keys) f(k);
  }
  for (auto& b : g.broken_links) {
    f(b.source);
    f(b.target);
  }
}

// Rebuilds a map with its keys taken from the interner.
template <class Map>
void share_keys(Map& map, TextInterner& texts) {
  Map shared;
  for (auto& [k, v] : map) shared.emplace_hint(shared.end(), texts.intern(k), std::move(v));
  map = std::move(shared);
}

}  // namespace

std::optional<GraphIndex> read_graph_index_fast(std::string_view text, const std::function<bool(size_t)>& go_on,
                                                GraphDerived derived) {
  GraphIndex g;
  StrictReader reader(text, go_on, derived);
  if (!reader.index(g)) return std::nullopt;
  return g;
}

void share_graph_texts(GraphIndex& g) {
  TextInterner texts(1 << 16);
  share_keys(g.files, texts);
  share_keys(g.backlinks, texts);
  share_keys(g.tags_index, texts);
  for_each_text(g, [&](SharedText& t) { t = texts.intern(t); });
}

}  // namespace velna
