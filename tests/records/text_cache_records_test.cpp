// The text cache index file and the per-document scan outcome.
#include <gtest/gtest.h>

#include "records/text_cache_records.hpp"

namespace velna {
namespace {

// The first entry uses the two hashes in different places, so swapping content_hash and text_hash
// would change the text; the second entry repeats kHashB in both, which shows that equal hashes
// are accepted.
constexpr const char* kHashA = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kHashB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Expected file text, compared byte for byte with what the writer gives for the index built in the
// test below. Times are plain strings here, so their fractions and offsets stay as spelled.
constexpr const char* kTextCacheIndexPretty = R"({
  "version": 2,
  "entries": {
    "docs/report.pdf": {
      "content_hash": "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9",
      "text_hash": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "extracted_at": "2026-12-14T09:15:42.250+00:00",
      "total_pages": 12,
      "last_checked_mtime": 1765703742
    },
    "letter.docx": {
      "content_hash": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "text_hash": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "extracted_at": "2026-12-14T09:15:43+00:00",
      "total_pages": 0,
      "last_checked_mtime": 0
    }
  }
})";

TEST(TextCacheIndexText, WritesAndReadsTheIndexFile) {
  TextCacheIndex index;
  index.version = 2;
  // Positional order: content hash, text hash, extraction time, pages, modification time. Both
  // hashes are strings, so the compiler would not notice a swap.
  index.entries["docs/report.pdf"] = {kHashA, kHashB, "2026-12-14T09:15:42.250+00:00", 12, 1765703742};
  // Zero pages and a zero time are ordinary values and are still written, not left out.
  index.entries["letter.docx"] = {kHashB, kHashB, "2026-12-14T09:15:43+00:00", 0, 0};
  EXPECT_EQ(serialize_text_cache_index_pretty(index), kTextCacheIndexPretty);

  // Reading and rewriting the literal text covers the members that are not compared one by one.
  auto r = deserialize_text_cache_index(kTextCacheIndexPretty);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->entries.at("docs/report.pdf").total_pages, 12u);
  EXPECT_EQ(serialize_text_cache_index_pretty(*r), kTextCacheIndexPretty);

  // With no entries the map is written as {} on a single line.
  EXPECT_EQ(serialize_text_cache_index_pretty(TextCacheIndex{2, {}}), "{\n  \"version\": 2,\n  \"entries\": {}\n}");
}

TEST(TextCacheIndexText, AcceptedForms) {
  // Three of the four inputs come down to this one entry. The time is deliberately not a date,
  // which shows that the reader takes it as a plain string and does not check its form.
  const std::string entry_out =
      R"({"content_hash":"c","text_hash":"t","extracted_at":"any text","total_pages":3,"last_checked_mtime":0})";
  // In the repeated-path case the later entry replaces the earlier one as a whole: the 5 given
  // first as last_checked_mtime is gone and 0 is written. The last case shows that the index
  // itself also has an array form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // an entry without last_checked_mtime reads as 0 and is written with it
      {R"({"version":2,"entries":{"a.pdf":{"content_hash":"c","text_hash":"t","extracted_at":"any text","total_pages":3}}})",
       R"({"version":2,"entries":{"a.pdf":)" + entry_out + "}}"},
      // the array form of an entry may stop before last_checked_mtime
      {R"({"version":2,"entries":{"a.pdf":["c","t","any text",3]}})", R"({"version":2,"entries":{"a.pdf":)" + entry_out + "}}"},
      // any version is read; a path given twice keeps the later entry; unknown keys skipped
      {R"({"entries":{"a.pdf":["x","y","z",1,5],"a.pdf":["c","t","any text",3,0]},"version":1,"note":null})",
       R"({"version":1,"entries":{"a.pdf":)" + entry_out + "}}"},
      {R"([2,{}])", R"({"version":2,"entries":{}})"},
  };
  for (const auto& [text, written] : cases) {
    auto r = deserialize_text_cache_index(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    // Comparing compact text shows the values filled in and the keys dropped in one step.
    EXPECT_EQ(json::to_compact(*r), written) << text;
  }
}

// Reading is all or nothing: the first problem is returned and the entries already read before it
// are not, as the second entry of one case shows.
TEST(TextCacheIndexText, ReadErrorsFailTheWholeIndex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"entries":{}})", "missing field `version` at line 1 column 14"},
      {R"({"version":2})", "missing field `entries` at line 1 column 13"},
      // one bad entry fails the whole index
      {R"({"version":2,"entries":{"a.pdf":["c","t","x",1],"b.pdf":{"content_hash":"c","text_hash":"t","total_pages":1}}})",
       "missing field `extracted_at` at line 1 column 108"},
      {R"({"version":2,"entries":{"a.pdf":["c","t","x"]}})",
       "invalid length 3, expected struct TextCacheEntry with 5 elements at line 1 column 45"},
      {R"([2])", "invalid length 1, expected struct TextCacheIndex with 2 elements at line 1 column 3"},
      {R"({"version":2,"entries":{"a.pdf":["c","t","x",-1]}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 47"},
      {R"({"version":2,"entries":{"a.pdf":["c","t","x",1,1.5]}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
      {R"({"version":2,"entries":{"a.pdf":["c","t",null,1]}})",
       "invalid type: null, expected a string at line 1 column 45"},
      {R"({"version":2,"entries":[]})", "invalid type: sequence, expected a map at line 1 column 23"},
      {"{\"version\":2,\"entries\":{}}\n{}", "trailing characters at line 2 column 1"},
  };
  for (const auto& [text, message] : cases) {
    auto r = deserialize_text_cache_index(text);
    // An unexpected success has to stop the test here, before error() is asked for a message.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

// A status without an error still writes the `error` key, as null, so the three keys are present
// for each outcome.
TEST(DocumentCacheStatusText, EveryOutcomeWritesItsThreeMembers) {
  const std::vector<std::pair<DocumentCacheStatus, std::string>> cases = {
      {{"docs/a.pdf", "hit", std::nullopt}, R"({"rel_path":"docs/a.pdf","status":"hit","error":null})"},
      {{"b.docx", "extracted", std::nullopt}, R"({"rel_path":"b.docx","status":"extracted","error":null})"},
      {{"c.pdf", "failed", "PDF is encrypted"}, R"({"rel_path":"c.pdf","status":"failed","error":"PDF is encrypted"})"},
  };
  // The expected list is joined from the single texts, which makes the list writer answer for
  // exactly the same element text.
  std::vector<DocumentCacheStatus> all;
  std::string list_text = "[";
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(serialize_document_cache_status(status), text);
    all.push_back(status);
    // The length is 1 while just the opening bracket is there, so the first element gets no comma;
    // three elements give two commas.
    list_text += (list_text.size() > 1 ? "," : "") + text;
  }
  // The closing bracket is added here because the loop cannot tell which element is the last.
  EXPECT_EQ(serialize_document_cache_statuses(all), list_text + "]");
}

}  // namespace
}  // namespace velna
