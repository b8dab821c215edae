#pragma once
// The text of a whole GraphIndex, written and read at the speed a project of
// 100,000 notes needs, byte for byte as the record codec writes and reads it.
//
// Writing: the text is cut into pieces (runs of files, of backlinks lists,
// of tags, of broken links, and the small joins between them) whose sizes are
// measured first, so that each piece can be written on its own thread into
// its own place: into one buffer of the exact size (a reply), or at its
// offset in a file (the stored index), never through a growing buffer.
//
// Reading: a strict reader for the layout this program writes (every member
// present, in order, each record an object) that shares repeated texts as it
// reads; anything else falls back to the codec's reader, whose messages stand.
//
// Pure functions of their input; the index must not change while its pieces
// exist (the caller owns it or holds the graph lock).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/graph_records.hpp"

namespace velna {

class GraphTextPieces {
 public:
  // Cuts and measures the text of `index` in both layouts at once, pretty
  // (graph_index.json) and compact (replies), on up to `threads` threads.
  GraphTextPieces(const GraphIndex& index, unsigned threads);

  size_t size(bool pretty) const { return total_[pretty]; }  // of the whole text
  size_t count() const { return pieces_.size(); }
  size_t offset(size_t i, bool pretty) const { return pieces_[i].offset[pretty]; }
  size_t length(size_t i, bool pretty) const { return pieces_[i].length[pretty]; }
  // Writes piece i in one layout: exactly length(i, pretty) bytes at out.
  void write(size_t i, bool pretty, char* out) const;

 private:
  enum class Part { Head, Files, AfterFiles, Backlinks, AfterBacklinks, Tags, AfterTags, Broken, Tail };
  struct Piece {
    Part part;
    size_t begin = 0, end = 0;  // the elements of a run
    size_t offset[2] = {0, 0};  // compact, pretty
    size_t length[2] = {0, 0};
  };
  template <class Out>
  void render(const Piece& piece, Out& out) const;

  const GraphIndex& index_;
  std::vector<GraphFilesMap::const_iterator> files_;
  std::vector<BacklinksMap::const_iterator> backlinks_;
  std::vector<TagsIndexMap::const_iterator> tags_;
  std::vector<Piece> pieces_;
  size_t total_[2] = {0, 0};
};

// The whole text in one string of the exact size, written on up to
// `threads` threads.
std::string graph_index_text(const GraphIndex& index, bool pretty, unsigned threads);
std::string graph_index_text(const GraphTextPieces& pieces, bool pretty, unsigned threads);
// The same text handed to `sink` in order, some megabytes at a time (each
// run of pieces written on up to `threads` threads), so that a reader such
// as standard output gets it without the whole text ever being in memory.
// Stops when the sink answers false, and then answers false itself.
bool stream_graph_index_text(const GraphTextPieces& pieces, bool pretty, unsigned threads,
                             const std::function<bool(std::string_view)>& sink, size_t run_bytes = 32u << 20);

// The index, when the text is in the layout this program writes (members in
// order, records as objects, plain integers, well-formed strings); none
// otherwise, and the codec's reader then decides. Texts repeated anywhere in
// the index come out shared. `go_on`, when given, is called now and then with
// the number of bytes read so far; when it answers false the read stops and
// gives none.
// With GraphDerived::Skip, the backlinks, tag index and broken links are
// passed over (their brackets and strings checked only) and left empty, for
// a caller that computes them from the files instead.
enum class GraphDerived { Read, Skip };
std::optional<GraphIndex> read_graph_index_fast(std::string_view text,
                                                const std::function<bool(size_t)>& go_on = {},
                                                GraphDerived derived = GraphDerived::Read);

// Makes equal texts across the index share one block (for an index read by
// the codec's reader).
void share_graph_texts(GraphIndex& index);

}  // namespace velna
