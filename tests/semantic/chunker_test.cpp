// The chunkers on the documents that show their rules: sections by heading,
// pages, paragraph packing at the 2000-byte limit, cutting of over-long
// lines, folding of small pieces, and line numbers.
#include <gtest/gtest.h>

#include "semantic/chunker.hpp"

namespace velna {
namespace {

// Each table row goes through chunk, which picks a chunker by Kind, and every chunk that comes
// back is compared field by field with an Expected. The later tests build input at or just over
// the size limit, and some call split_oversized_piece and pack_paragraphs directly, so that a
// failure points to one step. Lines count from 0 and end is inclusive; a final LF opens one more
// line, so "hello\nworld\n" spans 0 to 2.
struct Expected {
  std::string text;
  std::optional<std::string> heading;
  std::uint64_t start, end;
};

enum class Kind { Markdown, Paged, Plain };

std::vector<TextChunk> chunk(Kind kind, const std::string& content) {
  switch (kind) {
    case Kind::Markdown:
      return chunk_markdown(content, "doc.md");
    case Kind::Paged:
      return chunk_paged_text(content, "doc.pdf");
    case Kind::Plain:
      return chunk_plain_text(content, "doc.txt");
  }
  // Needed because an enum variable can hold a value outside its enumerators; without it control
  // could run off the end of a function that returns a value.
  return {};
}

// Sizes on either side of the limit once the blank line between two paragraphs is counted: 999 + 2
// + 999 is 2000 and fits, 1000 + 2 + 1000 is 2002 and does not.
const std::string k999(999, 'a');
const std::string k1000(1000, 'b');

TEST(Chunker, TableOfDocuments) {
  const struct {
    std::string name;
    Kind kind;
    std::string content;
    std::vector<Expected> chunks;
  } cases[] = {
      {"blank markdown", Kind::Markdown, " \t\n\n  ", {}},
      {"blank paged", Kind::Paged, "\n\f \n", {}},
      {"blank plain", Kind::Plain, "\r\n\t", {}},
      {"no heading, ends with LF", Kind::Markdown, "hello\nworld\n", {{"hello\nworld\n", std::nullopt, 0, 2}}},
      {"CR LF kept", Kind::Markdown, "a\r\nb", {{"a\r\nb", std::nullopt, 0, 1}}},
      {"text before the first heading", Kind::Markdown, "Intro\n# A\nbody",
       {{"Intro", std::nullopt, 0, 0}, {"# A\nbody", "A", 1, 2}}},
      {"closing hashes", Kind::Markdown, "## Setup ##\nsteps", {{"## Setup ##\nsteps", "Setup", 0, 1}}},
      {"heading right after heading", Kind::Markdown, "# A\n# B\nx", {{"# A", "A", 0, 0}, {"# B\nx", "B", 1, 2}}},
      {"same heading twice folds", Kind::Markdown, "# A\nx\n# A\ny", {{"# A\nx\n\n# A\ny", "A", 0, 3}}},
      {"hash in a fence", Kind::Markdown, "```\n# not\n```\ntext", {{"```\n# not\n```\ntext", std::nullopt, 0, 3}}},
      {"tilde fence not closed by backticks", Kind::Markdown, "~~~\n```\n# no\n~~~\n# Yes\nz",
       {{"~~~\n```\n# no\n~~~", std::nullopt, 0, 3}, {"# Yes\nz", "Yes", 4, 5}}},
      {"seven hashes is no heading", Kind::Markdown, "####### x", {{"####### x", std::nullopt, 0, 0}}},
      {"pages", Kind::Paged, "a\fb", {{"a", "Page 1", 0, 0}, {"b", "Page 2", 1, 1}}},
      {"blank page still counts", Kind::Paged, "a\n\f  \fc", {{"a\n", "Page 1", 0, 1}, {"c", "Page 3", 3, 3}}},
      {"plain paragraphs in one piece", Kind::Plain, "A\n\nB", {{"A\n\nB", std::nullopt, 0, 2}}},
      {"leading blank paragraphs vanish", Kind::Plain, "\n\nA", {{"A", std::nullopt, 0, 0}}},
      {"two 999-byte paragraphs fit", Kind::Plain, k999 + "\n\n" + k999, {{k999 + "\n\n" + k999, std::nullopt, 0, 2}}},
      {"two 1000-byte paragraphs do not", Kind::Plain, k1000 + "\n\n" + k1000,
       {{k1000, std::nullopt, 0, 0}, {k1000, std::nullopt, 1, 1}}},
      {"small piece folds past the limit", Kind::Plain, std::string(2000, 'c') + "\n\ntail",
       {{std::string(2000, 'c') + "\n\ntail", std::nullopt, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunk(c.kind, c.content);
    // Must stop the test on a mismatch, because the loop below indexes c.chunks by the size of
    // chunks.
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].text, c.chunks[i].text) << i;
      EXPECT_EQ(chunks[i].heading, c.chunks[i].heading) << i;
      EXPECT_EQ(chunks[i].start_line, c.chunks[i].start) << i;
      EXPECT_EQ(chunks[i].end_line, c.chunks[i].end) << i;
      EXPECT_EQ(chunks[i].char_count, chunks[i].text.size()) << i;
      // The id's value is left open; only its form is fixed, eight lowercase hex digits.
      EXPECT_EQ(chunks[i].id.size(), 8u);
      EXPECT_EQ(chunks[i].id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
  }
}

TEST(Chunker, SectionLimitIsInclusive) {
  const std::string heading = "# H\n";
  const std::string exact = heading + std::string(2000 - heading.size(), 'x');
  EXPECT_EQ(chunk_markdown(exact, "a.md").size(), 1u);
  // 4 bytes of heading, 1000 of x, 2 line feeds and 995 of y make 2001, one byte over. The break
  // between the paragraphs is then the place to cut.
  const std::string over = heading + std::string(1000, 'x') + "\n\n" + std::string(1000 - heading.size() - 1, 'y');
  ASSERT_EQ(over.size(), 2001u);
  const auto chunks = chunk_markdown(over, "a.md");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].end_line, 1u);
  EXPECT_EQ(chunks[1].start_line, 2u);
}

TEST(Chunker, OverLongLinesAreCutAtSpacesOrCharacters) {
  // No space: fragments of 2000, 2000 and 1000 bytes; the cursor keeps counting.
  const auto plain = chunk_markdown(std::string(5000, 'z'), "a.md");
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].text.size(), 2000u);
  EXPECT_EQ(plain[2].text.size(), 1000u);
  // The text has a single line, 0, so the end stays at 0 while the start moves on by one for each
  // fragment. Code that reads these ranges must expect a start greater than the end.
  EXPECT_EQ(plain[1].start_line, 1u);
  EXPECT_EQ(plain[1].end_line, 0u);
  EXPECT_EQ(plain[2].start_line, 2u);
  // Two-byte characters never split; cut at a space when there is one.
  std::string accents;
  for (int i = 0; i < 1500; ++i) accents += "\xc3\xa9";
  for (const auto& c : split_oversized_piece(accents)) {
    EXPECT_LE(c.size(), 2000u);
    // Every character here takes two bytes, so an odd size would mean that a cut fell inside one.
    EXPECT_EQ(c.size() % 2, 0u);
  }
  const std::string words = std::string(1500, 'a') + " " + std::string(1500, 'b');
  // The space at the cut belongs to neither fragment: 3001 bytes go in and 3000 come out.
  EXPECT_EQ(split_oversized_piece(words), (std::vector<std::string>{std::string(1500, 'a'), std::string(1500, 'b')}));
}

TEST(Chunker, LongParagraphsAreGroupedBySentences) {
  std::string sentence(390, 's');
  sentence += ". ";
  std::string paragraph;
  for (int i = 0; i < 8; ++i) paragraph += sentence;  // 3136 bytes
  const auto pieces = pack_paragraphs(paragraph);
  ASSERT_EQ(pieces.size(), 2u);
  // Five sentences of 391 bytes joined by four spaces make 1959; a sixth would bring the piece to
  // 2351, over the limit. The other three go into the second piece.
  EXPECT_EQ(pieces[0].size(), 5 * 391 + 4);
  EXPECT_TRUE(pieces[0].ends_with("."));
  EXPECT_LE(pieces[1].size(), 2000u);
}

TEST(Chunker, CharCountIsInBytes) {
  // One character, é, encoded in two bytes of UTF-8.
  const auto chunks = chunk_plain_text("\xc3\xa9", "a.txt");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].char_count, 2u);
}

}  // namespace
}  // namespace velna
