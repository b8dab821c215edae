// The parallel project search against the plain one (list every file in walk
// order, then search them one by one): the answers must be the same, byte
// for byte, on a tree with nested and large folders, links, FIFOs, binary
// files, documents from the text cache and the 500-result cap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "commands/project_file_bodies.hpp"
#include "commands/project_search.hpp"
#include "commands/search_matcher.hpp"
#include "encoding/text_file.hpp"
#include "encoding/utf8.hpp"
#include "records/json/codec.hpp"
#include "files/project_fixture.hpp"
#include "support/documents.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

struct SearchWalk : testing::ProjectFixture {
  ~SearchWalk() override { ::chmod((root / "locked").c_str(), 0700); }

  // The plain form: the whole list first, then each file in order.
  std::string reference(const std::string& query, bool case_sensitive, bool whole_word) const {
    auto matcher = build_search_matcher(query, case_sensitive, whole_word);
    EXPECT_TRUE(matcher.ok());
    SearchContext ctx{root, std::move(*matcher)};
    SearchCollector collector;
    search_listed_files(ctx, collect_searchable_files(root, root), collector);
    return json::to_compact(collector.finish("s"));
  }
  std::string parallel(const std::string& query, bool case_sensitive, bool whole_word) const {
    auto r = search_project(*state, query, case_sensitive, whole_word, "s");
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? json::to_compact(*r) : r.error();
  }

  // Files whose lines hold the needle now and then, in folders up to six deep,
  // one of them with hundreds of files, so that runs of files are shared out.
  void make_tree() {
    std::mt19937 rng(7);
    const std::vector<std::string> names = {"alpha", "Beta", "gamma", "Ünïcode", "needle-name", "zeta", "ETA"};
    const std::vector<std::string> words = {"needle", "Needle", "NEEDLE", "needles", "haystack", "straw", "ünï",
                                            "ÜNÏ",    "hit",    "x",      "river"};
    for (int i = 0; i < 600; ++i) {
      std::string folder;
      const int depth = static_cast<int>(rng() % 7);
      for (int d = 0; d < depth; ++d) folder += "d" + std::to_string(rng() % 3) + "/";
      if (i % 3 == 0) folder = "wide/";
      const std::string ext = std::vector<std::string>{".md", ".txt", ".MD", ".log", ".bin"}[rng() % 5];
      std::string text;
      const int lines = static_cast<int>(rng() % 30);
      for (int l = 0; l < lines; ++l) {
        for (int w = 0; w < 6; ++w) text += words[rng() % words.size()] + (w == 5 ? "\n" : " ");
      }
      write(folder + names[rng() % names.size()] + "-" + std::to_string(i) + ext, text);
    }
  }

  // The odd entries: links of every kind, an unreadable folder, a FIFO, a
  // binary file, a name that is not UTF-8, hidden names and documents whose
  // text comes from the text cache.
  void add_odd_entries() {
    write("real/inside.md", "needle inside\n");
    testing::write_file(outside / "out.md", "needle outside\n");
    fs::create_symlink(root / "real", root / "link-to-folder");
    fs::create_symlink(root / "real/inside.md", root / "link-to-file.md");
    fs::create_symlink(outside, root / "link-outside");
    fs::create_symlink(root, root / "real/loop");
    fs::create_symlink(root / "missing", root / "dangling.md");
    write("locked/secret.md", "needle locked\n");
    ::chmod((root / "locked").c_str(), 0);
    ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
    write("blob.txt", std::string("needle\0\0\0\0\0\0\0\0\0\0", 16));
    write(std::string("bad-\xFF-needle.md"), "needle in a badly named file\n");
    write(".hidden/needle.md", "needle\n");
    write("crlf.txt", "\xEF\xBB\xBFneedle first\r\nsecond needle\r\n");
    write("latin.txt", "needle caf\xE9\n");

    const std::string pdf_text = "page one\fa needle in the pdf";
    const std::string docx_text = "the docx needle\nNeedle again";
    fs::create_directories(root / "papers");
    testing::write_file(root / "papers/doc.pdf", testing::make_pdf({{"a needle in the pdf"}}));
    testing::write_docx(root / "papers/doc.docx", testing::docx_paragraph({"the docx needle"}));
    TextCacheIndex cache{kTextCacheVersion, {}};
    fs::create_directories(text_cache_content_dir(root));
    for (const auto& [rel, text] : {std::pair{"papers/doc.pdf", pdf_text}, std::pair{"papers/doc.docx", docx_text}}) {
      const std::string hash = sha256_hex(text);
      // Current entries: they name the documents' bytes, so no search extracts them anew.
      cache.entries[rel] = TextCacheEntry{sha256_hex(testing::read_file(root / rel)), hash, "t", 1, 0};
      testing::write_file(text_cache_content_dir(root) / (hash + ".txt"), text);
    }
    ASSERT_TRUE(save_text_cache_index(root, cache).ok());
  }
};

TEST_F(SearchWalk, SameAnswerAsTheListThenSearchForm) {
  make_tree();
  add_odd_entries();
  struct Case {
    std::string query;
    bool case_sensitive, whole_word;
  };
  const std::vector<Case> cases = {
      {"needle", true, false}, {"NEEDLE", false, false}, {"needle", true, true}, {"Needle", false, true},
      {"ünï", false, false},   {"ÜNÏ", true, false},     {"-", true, false},     {"hit", true, false},
      {"river\nx", true, false}, {"no such text", true, false}, {"in the pdf", true, false}, {"docx needle", true, false},
  };
  for (const auto& c : cases) {
    const std::string expected = reference(c.query, c.case_sensitive, c.whole_word);
    // Several runs: the hand-off must not depend on which thread finishes first.
    for (int run = 0; run < 3; ++run) {
      ASSERT_EQ(parallel(c.query, c.case_sensitive, c.whole_word), expected)
          << c.query << " " << c.case_sensitive << c.whole_word;
    }
  }
  // The tree holds enough hits that the common queries reach the cap.
  EXPECT_NE(reference("needle", false, false).find(R"("truncated":true)"), std::string::npos);
  EXPECT_NE(reference("in the pdf", true, false).find("papers/doc.pdf"), std::string::npos);
  EXPECT_NE(reference("docx needle", true, false).find("papers/doc.docx"), std::string::npos);
}

TEST_F(SearchWalk, TheCapEndsTheWalkInTheMiddleOfADeepFolder) {
  // 49 files of ten hits before the deep folder, then the 500th result falls
  // in the middle of a folder six levels down, as a name or as a line.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "hit " + std::to_string(i) + "\n";
  for (int i = 0; i < 49; ++i) write("a/f" + std::to_string(i) + ".md", ten);
  for (int i = 0; i < 40; ++i) write("a/b/c/d/e/f/hitdeep" + std::to_string(i) + ".md", "hit\nhit\n");
  for (int i = 0; i < 40; ++i) write("z/after" + std::to_string(i) + ".md", ten);
  for (const auto& [query, ws] : {std::pair{"hit", false}, std::pair{"hit", true}}) {
    const std::string expected = reference(query, true, ws);
    EXPECT_NE(expected.find(R"("truncated":true)"), std::string::npos) << query;
    for (int run = 0; run < 3; ++run) ASSERT_EQ(parallel(query, true, ws), expected) << query;
  }
}

TEST_F(SearchWalk, EmptyAndUnlistableProjects) {
  EXPECT_EQ(parallel("x", true, false), reference("x", true, false));
  fs::remove(root);
  EXPECT_EQ(parallel("x", true, false),
            R"({"results":[],"total_matches":0,"truncated":false,"search_id":"s","file_match_counts":{}})");
}

// The quick test on raw bytes may only pass over files whose text, decoded
// and lower-cased as the search does it, holds no match.
TEST(SearchQuickTest, NeverHidesAMatch) {
  const std::vector<std::string> texts = {
      "plain text\n",
      "caf\xE9 na\xEFve\n",                          // Windows-1252: é, ï
      "\x8A\x9A \x80uro\n",                          // Š, š, €
      "the \xE2\x84\xAA" "elvin sign\n",            // K folds to k
      "\xC4\xB0stanbul\n",                            // İ lowers to i and a dot
      "me\xC5\xBFs\n",                                // ſ matches s caselessly
      std::string("\xFF\xFEk\0e\0y\0", 8),           // UTF-16 with a mark
      "\xEF\xBB\xBFkey with a mark\n",
      "ΣΊΣΥΦΟΣ école ÉCOLE\n",
      "bad \xFF bytes key\n",
  };
  const std::vector<std::string> queries = {"key", "KEY", "k", "i", "s", "ss", "euro", "caf", "café", "école",
                                            "É",   "σίσυφος", "Š", "€uro", "plain", "stanbul", "elvin"};
  for (const auto& raw : texts) {
    for (const bool markdown : {true, false}) {
      // The text the search reads: Markdown as it is when valid, other text decoded.
      std::optional<std::string> text;
      if (markdown) {
        if (is_valid_utf8(raw)) text = raw;
      } else if (auto decoded = decode_text_bytes(raw, "t"); decoded.ok()) {
        text = *decoded;
      }
      if (!text) continue;
      for (const auto& query : queries) {
        for (const bool case_sensitive : {true, false}) {
          for (const bool whole_word : {true, false}) {
            auto matcher = build_search_matcher(query, case_sensitive, whole_word);
            ASSERT_TRUE(matcher.ok());
            MatchScratch scratch(*matcher);
            if (!matches_text(*matcher, *text, scratch)) continue;
            const bool utf16 = raw.starts_with("\xFF\xFE");
            EXPECT_TRUE(utf16 || may_match_raw(*matcher, raw, markdown, scratch))
                << query << " in " << raw << " " << case_sensitive << whole_word << markdown;
          }
        }
      }
    }
  }
  auto matcher = build_search_matcher("key", false, false);
  MatchScratch scratch(*matcher);
  EXPECT_FALSE(may_match_raw(*matcher, "plain text \xE9\n", false, scratch));
}

// The caseless quick test lower-cases ASCII letters only, eight bytes at a
// time and then byte by byte: every byte value in both places.
TEST(SearchQuickTest, LowerCasesExactlyTheAsciiLetters) {
  const auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (const char query : std::string("aAzZmM@[`{")) {
    auto matcher = build_search_matcher(std::string(1, query), false, false);
    ASSERT_TRUE(matcher.ok());
    MatchScratch scratch(*matcher);
    for (int b = 1; b < 256; ++b) {
      for (const size_t length : {size_t{8}, size_t{3}}) {
        const std::string raw(length, static_cast<char>(b));
        EXPECT_EQ(may_match_raw(*matcher, raw, false, scratch), lower(b) == lower(query)) << b << " " << query;
      }
    }
  }
}

// A plain query is found sixteen places at a time by its first and last
// bytes: every match where the plain find finds it, from any start, near
// the ends of the text and in runs of one letter that make most candidates
// fail.
TEST(SearchBytes, FindsWhereThePlainFindFinds) {
  auto matcher = build_search_matcher("x", true, false);
  std::mt19937 random(7);
  const auto text_of = [&](size_t length, const std::string& letters) {
    std::string t;
    for (size_t i = 0; i < length; ++i) t += letters[random() % letters.size()];
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string letters = round % 3 == 0 ? "a" : round % 3 == 1 ? "ab" : "abc\n";
    const std::string text = text_of(random() % 120, letters) + (round % 5 == 0 ? text_of(40, "a") + "b" : "");
    const std::string needle = text_of(1 + random() % 20, letters);
    matcher->needle = needle;
    MatchScratch scratch(*matcher);
    const size_t from = text.empty() ? 0 : random() % (text.size() + 1);
    EXPECT_EQ(find_match(*matcher, text, from, scratch), std::string_view(text).find(needle, from))
        << text << " / " << needle << " from " << from;
  }
}

}  // namespace
}  // namespace velna
