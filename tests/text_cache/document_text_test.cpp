// Extraction of PDF and DOCX text through the helper process: the freshness
// checks of the cache, the DOCX walk, broken documents, a helper that
// crashes, hangs or runs out of memory, and the index under concurrent use.
#include <gtest/gtest.h>

#include <thread>

#include "support/documents.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "text_cache/text_cache_store.hpp"
#include "text_cache/text_extraction.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::docx_paragraph;
using testing::TempDir;

// Takes the helper from the build tree and leaves the other limits at their defaults; a test
// lowers or raises them on its own copy before calling get.
ExtractLimits build_limits() {
  ExtractLimits limits;
  limits.helper = fs::path(VELNA_BINARY_DIR) / "velna-extract";
  return limits;
}

// Whole seconds, the unit the index entries are compared in. A failed stat is reported and gives
// 0.
std::uint64_t mtime_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim.tv_sec;
}

// The index lives in memory here and get hands the same one to each call, so a test can read or
// clear its entries between calls. The concurrency test leaves it aside and goes through the
// project's index on disk.
struct Extraction : ::testing::Test {
  TempDir root;
  TextCacheIndex index{kTextCacheVersion, {}};
  ExtractLimits limits = build_limits();

  Result<DocumentText> get(std::string_view path) { return get_or_extract_text(root.path(), path, index, limits); }
  // The file is named after the hash of the text, not after the document, so the expected text is
  // enough to find it.
  fs::path content_file(const std::string& text) const {
    return text_cache_content_dir(root.path()) / (sha256_hex(text) + ".txt");
  }
};

TEST_F(Extraction, PdfTextIsCachedAndServedByTimeThenByHash) {
  const fs::path pdf = root.write("docs/Report.PDF", testing::make_pdf({{"Alpha one", "Alpha two"}, {"Beta"}}));
  // Each line ends in a line feed, each page adds one more, and a form feed stands between the
  // pages.
  const std::string expected = "Alpha one\nAlpha two\n\n\fBeta\n\n";
  auto first = get("docs/Report.PDF");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->text, expected);
  EXPECT_TRUE(first->extracted);
  // A copy, so the entry as first made can still be compared after later calls change the index.
  const TextCacheEntry made = index.entries.at("docs/Report.PDF");
  EXPECT_EQ(made.total_pages, 2u);
  // Two different hashes: content_hash covers the bytes of the PDF and shows whether it changed,
  // text_hash covers the extracted text and shows whether the content file is still good.
  EXPECT_EQ(made.content_hash, sha256_hex(testing::read_file(pdf)));
  EXPECT_EQ(made.text_hash, sha256_hex(expected));
  EXPECT_EQ(made.last_checked_mtime, mtime_of(pdf));
  EXPECT_EQ(testing::read_file(content_file(expected)), expected);

  auto by_time = get("docs/Report.PDF");
  ASSERT_TRUE(by_time.ok());
  EXPECT_FALSE(by_time->extracted);
  // A hit by time leaves the whole entry as it was.
  EXPECT_EQ(index.entries.at("docs/Report.PDF"), made);

  // The time no longer matches but the bytes do, so the hash decides: the new time is stored, and
  // extracted_at stays because nothing was extracted.
  testing::set_age_seconds(pdf, 3600);  // touched, same bytes
  auto by_hash = get("docs/Report.PDF");
  ASSERT_TRUE(by_hash.ok());
  EXPECT_FALSE(by_hash->extracted);
  EXPECT_EQ(index.entries.at("docs/Report.PDF").last_checked_mtime, mtime_of(pdf));
  EXPECT_EQ(index.entries.at("docs/Report.PDF").extracted_at, made.extracted_at);

  // A content file that is gone, or no longer matches its hash, is made again.
  for (const bool remove : {true, false}) {
    if (remove) {
      fs::remove(content_file(expected));
    } else {
      // Has the same length as the right text and differs in three letters, so a check of the size
      // alone would not notice.
      testing::write_file(content_file(expected), "Alpha one\nAlpha TWO\n\n\fBeta\n\n");
    }
    auto again = get("docs/Report.PDF");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->extracted);
    EXPECT_EQ(testing::read_file(content_file(expected)), expected);
  }

  testing::write_file(pdf, testing::make_pdf({{"Gamma"}}));
  // Times are compared in whole seconds, and a rewrite within the same second could pass as
  // unchanged. A clearly different time forces the check of the bytes.
  testing::set_age_seconds(pdf, 7200);
  auto changed = get("docs/Report.PDF");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->text, "Gamma\n\n");
  EXPECT_EQ(index.entries.at("docs/Report.PDF").total_pages, 1u);
}

TEST_F(Extraction, DocxParagraphsTablesTabsAndBreaks) {
  // Builds a table of one row. An empty string becomes a bare paragraph element, the form of an
  // empty cell.
  auto row = [&](const std::vector<std::string>& cells) {
    std::string out = "<w:tbl><w:tr>";
    for (const auto& c : cells) out += "<w:tc>" + (c.empty() ? std::string("<w:p/>") : docx_paragraph({c})) + "</w:tc>";
    return out + "</w:tr></w:tbl>";
  };
  // The cases fix these rules: paragraphs are trimmed, and blank ones dropped; runs are joined
  // without a space; cells are joined by " | " and an empty one keeps its place, but a row with
  // nothing in it disappears; of several paragraphs in a cell the last one counts.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {docx_paragraph({"Hello"}) + docx_paragraph({"World"}), "Hello\n\nWorld"},
      {docx_paragraph({"Hello"}) + docx_paragraph({"   "}) + "<w:p/>" + docx_paragraph({" World "}), "Hello\n\nWorld"},
      {docx_paragraph({"Hel", "lo"}), "Hello"},
      {"<w:p><w:r><w:t>Hel</w:t><w:tab/><w:t>lo</w:t><w:br/><w:t>you</w:t></w:r></w:p>", "Hel\tlo\nyou"},
      {row({"a", "", "b"}) + row({"", ""}) + docx_paragraph({"after"}), "a |  | b\n\nafter"},
      {"<w:tbl><w:tr><w:tc>" + docx_paragraph({"first"}) + docx_paragraph({"last"}) + "</w:tc></w:tr></w:tbl>", "last"},
      // Only predefined and numeric references are text; a piece with any
      // other reference is dropped and the paragraph goes on.
      {docx_paragraph({"Hel", "lo &bogus; there", "!", "&amp;&#65;&#x42;"}), "Hel!&AB"},
      {"<w:p><w:r><w:t><![CDATA[hidden]]>shown<!-- note --><?pi x?></w:t></w:r></w:p>", "shown"},
      {"<p><r><t>no prefix</t></r></p>", "no prefix"},
      {"", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = "case" + std::to_string(i) + ".docx";
    testing::write_docx(root / path, cases[i].first);
    auto got = get(path);
    ASSERT_TRUE(got.ok()) << path << ": " << got.error();
    EXPECT_EQ(got->text, cases[i].second) << path;
    // A DOCX has no page count here, so 0 is stored.
    EXPECT_EQ(index.entries.at(path).total_pages, 0u);
  }
}

TEST_F(Extraction, FailuresCacheNothing) {
  // 3 MB of spaces against the limit of 1 MB set below. The other documents in the table stay far
  // under it and fail for their own reasons.
  const std::string xml_3mb = testing::docx_document_xml(std::string(3 << 20, ' ') + docx_paragraph({"x"}));
  const std::vector<std::tuple<std::string, std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {"mismatched.docx", {{"word/document.xml", testing::docx_document_xml("<w:p><w:r></w:p>")}}, "XML parse error: "},
      {"no_body.docx", {{"word/other.xml", "<x/>"}}, "No word/document.xml in DOCX: "},
      {"latin1.docx", {{"word/document.xml", testing::docx_document_xml(docx_paragraph({"caf\xe9"}))}},
       "Failed to read document.xml: invalid utf-8"},
      // Inflating is counted: the entry stops at the limit, not at the end.
      {"bomb.docx", {{"word/document.xml", xml_3mb}}, "Failed to read document.xml: it inflates to more than 1 MB"},
  };
  limits.max_xml_bytes = 1 << 20;
  for (const auto& [path, entries, error] : cases) {
    testing::write_zip(root / path, entries);
    auto got = get(path);
    ASSERT_FALSE(got.ok()) << path;
    // Compares just the start of the message, since details that follow, such as the parser's, are
    // not fixed here.
    EXPECT_EQ(got.error().substr(0, error.size()), error) << got.error();
  }
  root.write("plain.docx", "not an archive");
  // 28 is the length of the expected text; the two must change together.
  EXPECT_EQ(get("plain.docx").error().substr(0, 28), "Failed to read DOCX as ZIP: ");
  EXPECT_EQ(get("notes.md").error(), "Not a cacheable document (PDF or DOCX)");
  EXPECT_EQ(get("gone.pdf").error(), "File not found");
  ASSERT_EQ(::mkfifo((root / "pipe.pdf").c_str(), 0600), 0);
  EXPECT_EQ(get("pipe.pdf").error(), "Failed to read document: not a regular file");
  // Checked after all the failures: no entry was made, and not even the folder for the texts
  // exists.
  EXPECT_TRUE(index.entries.empty());
  EXPECT_FALSE(fs::exists(text_cache_content_dir(root.path())));
}

TEST_F(Extraction, BrokenPdfIsCachedEmptyOnce) {
  // One input has nothing but a header, the other is a real PDF cut after 120 bytes. Unlike a
  // broken DOCX, both succeed with an empty text and 0 pages, so the second call does not run an
  // extraction again.
  for (const std::string& bytes : {std::string("%PDF-1.4\nnot really a pdf"),
                                   testing::make_pdf({{"cut"}}).substr(0, 120)}) {
    root.write("broken.pdf", bytes);
    // Both inputs use the same path and may be written within the same second, in which case the
    // first entry could be served for the second file.
    index.entries.clear();
    auto first = get("broken.pdf");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->extracted);
    EXPECT_EQ(first->text, "");
    EXPECT_EQ(index.entries.at("broken.pdf").total_pages, 0u);
    EXPECT_EQ(index.entries.at("broken.pdf").text_hash, sha256_hex(""));
    auto second = get("broken.pdf");
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second->extracted);
  }
}

// Stand-ins for the helper that break down the ways a hostile document can
// make the real one break down.
TEST_F(Extraction, HelperThatCrashesHangsOrRunsOutOfMemory) {
  root.write("doc.pdf", testing::make_pdf({{"x"}}));
  testing::write_docx(root / "doc.docx", docx_paragraph({"x"}));
  struct Case {
    std::string name, script, path;
    std::optional<std::string> error;  // none: cached as an empty text
    std::uint32_t pages = 0;
  };
  // The first script answers the pdf-pages call with 7 and crashes on any other, so the page count
  // is kept although the text is lost; crash-twice loses both. The same crash on a DOCX is an
  // error and not an empty text. Exit status 3 means out of memory. The exec makes sleep take the
  // shell's place, so ending the helper ends the sleep too.
  const std::vector<Case> cases = {
      {"crash", "[ \"$1\" = pdf-pages ] && { printf 'pages 7\\n'; exit 0; }\nkill -SEGV $$", "doc.pdf", std::nullopt, 7},
      {"crash-twice", "kill -SEGV $$", "doc.pdf", std::nullopt, 0},
      {"crash", "", "doc.docx", "Text extraction failed: the extractor ended with signal 11 (Segmentation fault)"},
      {"hang", "exec sleep 30", "doc.pdf", "Text extraction timed out after 0.3 s"},
      {"oom", "exit 3", "doc.docx", "Text extraction ran out of memory (limit 2048 MB)"},
      {"garbage", "printf 'what?'", "doc.pdf", "Text extraction failed: the extractor gave no usable reply (status 0)"},
  };
  for (const auto& c : cases) {
    const fs::path script = root / ("helper-" + c.name);
    // Two rows share the name "crash". The second has an empty script and runs the file the first
    // one wrote.
    if (!fs::exists(script)) {
      testing::write_file(script, "#!/bin/sh\n" + c.script + "\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    limits.helper = script;
    // Only the hanging helper meets the limit: on a busy machine starting a
    // shell alone can take longer than the hang case needs to wait.
    limits.time_limit = std::chrono::milliseconds(c.name == "hang" ? 300 : 30'000);
    // The crash rows cache doc.pdf as an empty text. Without this the later rows for the same file
    // would be served from the index and never start their helper.
    index.entries.clear();
    auto got = get(c.path);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_TRUE(index.entries.empty()) << c.name;  // a later scan tries again
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got->text, "");
      EXPECT_EQ(index.entries.at(c.path).total_pages, c.pages);
    }
  }
  limits.helper = root / "no-such-helper";
  // The last row failed and left the index empty, so doc.pdf needs a helper again. 40 is the
  // length of the expected text.
  EXPECT_EQ(get("doc.pdf").error().substr(0, 40), "Text extraction failed: Failed to start ");
}

TEST_F(Extraction, RealHelperStopsAtItsMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#endif
  // Highly compressible: a small archive whose text needs far more memory
  // than the helper may use.
  testing::write_docx(root / "big.docx", docx_paragraph({std::string(24 << 20, 'a')}));
  limits.memory_mb = 24;
  // Raised to 1 GB so that the size check on the XML does not answer before the memory limit does.
  limits.max_xml_bytes = 1ull << 30;
  auto got = get("big.docx");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Text extraction ran out of memory (limit 24 MB)");
  EXPECT_TRUE(index.entries.empty());
}

// Extractions that overlap each other and the upkeep hooks keep every entry:
// each load-change-save of the index holds the project's lock.
TEST_F(Extraction, ConcurrentExtractionsKeepEveryEntry) {
  constexpr int kDocs = 8;
  for (int i = 0; i < kDocs; ++i) {
    testing::write_docx(root / ("d" + std::to_string(i) + ".docx"), docx_paragraph({"text " + std::to_string(i)}));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kDocs; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      auto got = get_document_text(root.path(), "d" + std::to_string(i) + ".docx", limits);
      EXPECT_TRUE(got.ok());
      // No such entry exists, so the rename changes nothing in the index; it is there to compete
      // with the extractions.
      rename_text_cache_entry(root.path(), "never-cached.pdf", "x.pdf");
    });
  }
  for (auto& t : threads) t.join();
  // If two threads loaded the same index and saved one after the other, the later save would drop
  // the earlier entry and the count would fall below 8.
  EXPECT_EQ(load_text_cache_index(root.path()).entries.size(), static_cast<size_t>(kDocs));
  for (int i = 0; i < kDocs; ++i) {
    // Each document has its own text, so an entry that points to another document's text shows up
    // as well.
    EXPECT_EQ(get_cached_text(root.path(), "d" + std::to_string(i) + ".docx"), "text " + std::to_string(i));
  }
}

}  // namespace
}  // namespace velna
