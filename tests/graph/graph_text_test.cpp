// The graph's own writer and reader of whole indexes against the record
// codec: the same bytes in both layouts for indexes of every shape, pieces
// that add up to the whole text, the strict reader giving the codec's result
// or leaving the text to it, and texts shared once read.
#include <gtest/gtest.h>

#include <thread>

#include <random>

#include "records/graph_records.hpp"
#include "records/graph_records_text.hpp"

namespace velna {
namespace {

// Strings with every kind of character the writer treats apart: quotes,
// backslashes, each control character, DEL, multi-byte characters.
std::string random_text(std::mt19937& rng) {
  static const std::vector<std::string> parts = {"a", "note", " ", "\"", "\\", "/", "\x7f", "\xc3\xa9", "\xe6\x97\xa5",
                                                 "\xf0\x9f\x98\x80", "#", "[[x]]", "\n", "\r", "\t", "\b", "\f",
                                                 std::string(1, '\0'), "\x01", "\x1f", "..."};
  std::string out;
  const size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) out += parts[rng() % parts.size()];
  return out;
}

std::uint64_t random_number(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return rng() % 10;
    case 2: return UINT64_MAX - rng() % 3;
    default: return rng();
  }
}

GraphIndex random_index(std::mt19937& rng) {
  GraphIndex g;
  g.version = rng() % 3 == 0 ? UINT32_MAX : static_cast<std::uint32_t>(rng() % 5);
  g.updated_at = random_text(rng);
  const LinkType types[] = {LinkType::WikiLink, LinkType::ImageRef, LinkType::MarkdownLink};
  const size_t files = rng() % 5;
  for (size_t f = 0; f < files; ++f) {
    FileGraphEntry& e = g.files[random_text(rng) + std::to_string(f)];
    e.file_type = random_text(rng);
    for (size_t i = rng() % 3; i > 0; --i) e.tags.push_back(random_text(rng));
    e.tags_source = random_text(rng);
    for (size_t i = rng() % 4; i > 0; --i) {
      OutgoingLink l{random_text(rng), random_text(rng), std::nullopt, random_number(rng), random_text(rng),
                     types[rng() % 3]};
      if (rng() % 2) l.anchor = random_text(rng);
      e.outgoing_links.push_back(l);
    }
    for (size_t i = rng() % 3; i > 0; --i) {
      e.headings.push_back(GraphHeading{random_text(rng), random_number(rng), random_number(rng)});
    }
    e.content_hash = random_text(rng);
  }
  for (size_t k = rng() % 4; k > 0; --k) {
    auto& list = g.backlinks[random_text(rng) + std::to_string(k)];
    for (size_t i = rng() % 3; i > 0; --i) {
      list.push_back(BacklinkEntry{random_text(rng), random_text(rng), random_text(rng), random_number(rng)});
    }
  }
  for (size_t k = rng() % 3; k > 0; --k) {
    auto& list = g.tags_index[random_text(rng) + std::to_string(k)];
    for (size_t i = rng() % 3; i > 0; --i) list.push_back(random_text(rng));
  }
  for (size_t i = rng() % 4; i > 0; --i) {
    g.broken_links.push_back(BrokenLink{random_text(rng), random_text(rng), random_number(rng), types[rng() % 3]});
  }
  return g;
}

// Enough files and lists that the text is cut into many pieces.
GraphIndex large_index() {
  GraphIndex g;
  g.version = 1;
  g.updated_at = "2026-01-02T03:04:05.500+00:00";
  for (int f = 0; f < 700; ++f) {
    const std::string key = "folder-" + std::to_string(f % 9) + "/note-" + std::to_string(f) + ".md";
    FileGraphEntry& e = g.files[key];
    e.file_type = "markdown";
    e.tags = {"t" + std::to_string(f % 13)};
    e.tags_source = "inline";
    for (int i = 0; i < 5; ++i) {
      e.outgoing_links.push_back(
          OutgoingLink{"note-" + std::to_string((f * 7 + i) % 700), "n", std::nullopt, std::uint64_t(i), "see \"it\"",
                       LinkType::WikiLink});
      g.backlinks["folder-x/note-" + std::to_string((f * 7 + i) % 700) + ".md"].push_back(
          BacklinkEntry{key, "n", "see \"it\"", std::uint64_t(i)});
    }
    g.tags_index["t" + std::to_string(f % 13)].push_back(key);
    g.broken_links.push_back(BrokenLink{key, "gone", 3, LinkType::MarkdownLink});
  }
  return g;
}

TEST(GraphIndexTextWriter, WritesTheCodecsBytesInBothLayouts) {
  std::mt19937 rng(2024);
  std::vector<GraphIndex> indexes = {GraphIndex{}, large_index()};
  for (int i = 0; i < 300; ++i) indexes.push_back(random_index(rng));
  for (const GraphIndex& g : indexes) {
    for (const bool pretty : {true, false}) {
      const std::string expected = pretty ? json::to_pretty(g) : json::to_compact(g);
      for (const unsigned threads : {1u, 4u}) {
        const std::string text = graph_index_text(g, pretty, threads);
        ASSERT_EQ(text, expected) << (pretty ? "pretty" : "compact") << " with " << threads << " threads";
      }
      // The pieces tile the text exactly.
      const GraphTextPieces pieces(g, 2);
      size_t at = 0;
      for (size_t i = 0; i < pieces.count(); ++i) {
        ASSERT_EQ(pieces.offset(i, pretty), at);
        std::string piece(pieces.length(i, pretty), '?');
        pieces.write(i, pretty, piece.data());
        ASSERT_EQ(piece, expected.substr(at, piece.size()));
        at += piece.size();
      }
      ASSERT_EQ(at, expected.size());
    }
  }
  EXPECT_GT(GraphTextPieces(large_index(), 1).count(), 20u);
}

// Streamed in runs of any size, the text arrives whole and in order; a sink
// that stops taking it ends the stream.
TEST(GraphIndexTextWriter, StreamsTheSameBytesInRunsAndStopsWhenTheReaderDoes) {
  const GraphIndex g = large_index();
  const GraphTextPieces pieces(g, 4);
  for (const bool pretty : {true, false}) {
    const std::string expected = graph_index_text(pieces, pretty, 4);
    for (const size_t run_bytes : {size_t{1}, size_t{5000}, expected.size() / 3, size_t{32} << 20}) {
      std::string got;
      size_t runs = 0;
      ASSERT_TRUE(stream_graph_index_text(pieces, pretty, 4, [&](std::string_view piece) {
        got += piece;
        ++runs;
        return true;
      }, run_bytes));
      EXPECT_EQ(got, expected) << run_bytes;
      if (run_bytes == 1) {
        EXPECT_EQ(runs, pieces.count());
      }
    }
    size_t calls = 0;
    EXPECT_FALSE(stream_graph_index_text(pieces, pretty, 4, [&](std::string_view) { return ++calls < 2; }, 1));
    EXPECT_EQ(calls, 2u);
  }
}

TEST(GraphIndexTextReader, ReadsWhatTheCodecReadsAndSharesTexts) {
  std::mt19937 rng(7);
  std::vector<GraphIndex> indexes = {large_index()};
  for (int i = 0; i < 300; ++i) indexes.push_back(random_index(rng));
  for (const GraphIndex& g : indexes) {
    for (const bool pretty : {true, false}) {
      const std::string text = pretty ? json::to_pretty(g) : json::to_compact(g);
      auto fast = read_graph_index_fast(text);
      auto codec = json::from_text<GraphIndex>(text);
      ASSERT_TRUE(codec.ok()) << codec.error();
      if (!fast) {
        // Only a map key given twice (two random keys alike) or a
        // surrogate escape leave a text to the codec.
        continue;
      }
      ASSERT_EQ(json::to_pretty(*fast), json::to_pretty(*codec));
    }
  }
  // Every key, target and context repeated in the index is one block.
  auto read = read_graph_index_fast(json::to_pretty(large_index()));
  ASSERT_TRUE(read);
  const auto& [key, entry] = *read->files.begin();
  const auto& first_backlink = read->backlinks.begin()->second.front();
  const auto source = read->files.find(first_backlink.source.view());
  ASSERT_NE(source, read->files.end());
  EXPECT_TRUE(first_backlink.source.same_block(source->first));
  const auto& link = *std::find_if(source->second.outgoing_links.begin(), source->second.outgoing_links.end(),
                                   [&](const OutgoingLink& l) { return l.line == first_backlink.line; });
  EXPECT_TRUE(first_backlink.context.same_block(link.context));
  EXPECT_TRUE(read->tags_index.begin()->second.front().same_block(
      read->files.find(read->tags_index.begin()->second.front().view())->first));
  EXPECT_TRUE(entry.file_type.same_block(std::next(read->files.begin())->second.file_type));
}

TEST(TextInterner, HandsOutOneBlockPerTextAcrossGrowth) {
  // Started small, so the table grows many times while texts keep coming.
  TextInterner texts(1);
  std::vector<SharedText> first;
  for (int i = 0; i < 5000; ++i) first.push_back(texts.intern("text " + std::to_string(i)));
  const SharedText own("own block");
  EXPECT_TRUE(texts.intern(own).same_block(own));  // a new text keeps the block it came in
  for (int i = 0; i < 5000; ++i) {
    const SharedText again = texts.intern(std::string_view("text " + std::to_string(i)));
    ASSERT_TRUE(again.same_block(first[static_cast<size_t>(i)])) << i;
    ASSERT_EQ(again, "text " + std::to_string(i));
  }
  EXPECT_TRUE(texts.intern(SharedText("own block")).same_block(own));
  EXPECT_TRUE(texts.intern(std::string_view()).empty());
  EXPECT_EQ(texts.size(), 5001u);
}

TEST(TextInterner, ThreadsAtOnceGetOneBlockPerText) {
  // Eight threads intern the same 3,000 texts, each in its own order, while
  // the shards' tables grow from almost nothing.
  ConcurrentTextInterner texts(1);
  constexpr int kTexts = 3000;
  std::vector<std::vector<SharedText>> got(8, std::vector<SharedText>(kTexts));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kTexts; ++n) {
        const int i = static_cast<int>((static_cast<size_t>(n) * 7919 + t * 101) % kTexts);
        const std::string text = "note " + std::to_string(i);
        got[t][static_cast<size_t>(i)] = (n % 2) ? texts.intern(text) : texts.intern(SharedText(text));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_EQ(got[0][static_cast<size_t>(i)], "note " + std::to_string(i));
    for (size_t t = 1; t < got.size(); ++t) {
      ASSERT_TRUE(got[t][static_cast<size_t>(i)].same_block(got[0][static_cast<size_t>(i)])) << i << " " << t;
    }
  }
  EXPECT_TRUE(texts.intern(std::string_view()).empty());
}

TEST(GraphIndexTextReader, LeavesEveryOtherFormToTheCodec) {
  const std::string rest = R"("files":{},"backlinks":{},"tags_index":{},"broken_links":[]})";
  const std::vector<std::string> others = {
      R"({"updated_at":"","version":1,)" + rest,                       // members out of order
      R"({"version":1,"updated_at":"","extra":1,)" + rest,              // a member the record does not name
      R"({"version":1.0,"updated_at":"",)" + rest,                      // not an integer
      R"({"version":01,"updated_at":"",)" + rest,                       // a leading zero
      R"({"version":-1,"updated_at":"",)" + rest,                       // negative
      R"({"version":4294967296,"updated_at":"",)" + rest,               // out of range
      R"({"version":1,"updated_at":"\ud800",)" + rest,                  // a lone surrogate
      R"({"version":1,"updated_at":"\x",)" + rest,                      // a bad escape
      "{\"version\":1,\"updated_at\":\"\xff\"," + rest,                 // not UTF-8
      "{\"version\":1,\"updated_at\":\"a\nb\"," + rest,                 // a raw control character
      R"({"version":1,"updated_at":"",)" + rest + " x",                 // trailing characters
      R"([1,"",{},{},{},[]])",                                           // the array form
      R"({"version":1,"updated_at":"","files":{"a":["pdf",[],"none",[],[],""]},"backlinks":{},)"
      R"("tags_index":{},"broken_links":[]})",                           // an entry as an array
      R"({"version":1,"updated_at":"","files":{"a":{"file_type":"x","tags":[],"tags_source":"",)"
      R"("outgoing_links":[{"target":"t","display_text":"d","anchor":null,"line":1,"context":"c",)"
      R"("link_type":{"wiki_link":null}}],"headings":[],"content_hash":""}},"backlinks":{},)"
      R"("tags_index":{},"broken_links":[]})",                           // a link type as an object
      R"({"version":1,"updated_at":"","files":{},"backlinks":{"b":[],"b":[]},"tags_index":{},)"
      R"("broken_links":[]})",                                           // a repeated key
  };
  for (const auto& text : others) EXPECT_FALSE(read_graph_index_fast(text).has_value()) << text;
  // What the fast reader does take: any white space between tokens, escapes.
  const std::string spaced =
      " {\r\n\t\"version\" : 3 , \"updated_at\" : \"\\u00e9\\/\\\"\" , \"files\" : { } , \"backlinks\" :{},"
      "\"tags_index\":{ \"t\" : [ \"a\" ] },\"broken_links\":[ ] } \n";
  auto read = read_graph_index_fast(spaced);
  ASSERT_TRUE(read);
  EXPECT_EQ(json::to_compact(*read), json::to_compact(*json::from_text<GraphIndex>(spaced)));
}

// A read can be stopped between map members.
TEST(GraphIndexTextReader, StopsWhenAskedTo) {
  const std::string text = json::to_pretty(large_index());
  size_t asked = 0;
  EXPECT_FALSE(read_graph_index_fast(text, [&](size_t consumed) {
    EXPECT_LE(consumed, text.size());
    return ++asked < 3;
  }));
  EXPECT_EQ(asked, 3u);
  EXPECT_TRUE(read_graph_index_fast(text, [](size_t) { return true; }));
}

}  // namespace
}  // namespace velna
