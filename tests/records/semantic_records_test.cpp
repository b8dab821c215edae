// The semantic index file and the replies of the semantic commands: exact
// text both ways, defaults, the array form and the read messages.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "records/semantic_records.hpp"

namespace velna {

namespace {

// Fixture behind kSemanticIndexPretty: the two are compared byte for byte, so a change to a value
// here needs the same change in that text. One chunk has a heading and the other has none, which
// covers both states of the optional member. total_chunks is set by hand to 2 and is not derived
// from the chunk list.
SemanticIndex sample_index() {
  SemanticIndex s;
  s.version = 1;
  s.model_id = "all-MiniLM-L6-v2";
  s.embedding_dim = 384;
  s.updated_at = "2026-12-14T09:15:42.123456+00:00";
  s.total_chunks = 2;
  s.status = "indexing";
  // Positional initialisation, so the order of the members in the struct matters: hash, file type,
  // time, chunks; and inside a chunk: id, heading, start line, end line, character count. Two
  // strings swapped here would still compile and show up as a text mismatch.
  s.files["docs/a.md"] = FileSemanticEntry{
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", "markdown",
      "2026-12-14T09:15:41+00:00",
      {ChunkMetadata{"1a2b3c4d", "Intro", 0, 12, 2},
       ChunkMetadata{"5e6f7a8b", std::nullopt, 13, 20, 400}}};
  return s;
}

// Expected text of sample_index(): two spaces per level, members in a fixed order, a missing
// heading written as null, and no newline after the last brace.
constexpr const char* kSemanticIndexPretty = R"({
  "version": 1,
  "model_id": "all-MiniLM-L6-v2",
  "embedding_dim": 384,
  "updated_at": "2026-12-14T09:15:42.123456+00:00",
  "total_chunks": 2,
  "status": "indexing",
  "files": {
    "docs/a.md": {
      "content_hash": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "file_type": "markdown",
      "indexed_at": "2026-12-14T09:15:41+00:00",
      "chunks": [
        {
          "id": "1a2b3c4d",
          "heading": "Intro",
          "start_line": 0,
          "end_line": 12,
          "char_count": 2
        },
        {
          "id": "5e6f7a8b",
          "heading": null,
          "start_line": 13,
          "end_line": 20,
          "char_count": 400
        }
      ]
    }
  }
})";

// An index with no files. The empty map stays on one line as {} instead of opening an indented
// block, and the empty updated_at is still written.
constexpr const char* kEmptyPretty = R"({
  "version": 1,
  "model_id": "all-MiniLM-L6-v2",
  "embedding_dim": 384,
  "updated_at": "",
  "total_chunks": 0,
  "status": "idle",
  "files": {}
})";

// Goes from struct to text first, then from text to struct and back to text. The second pass would
// lose a member that the reader dropped, so the rewritten text would differ from its source.
TEST(SemanticIndexText, WritesAndReadsTheStoredFile) {
  EXPECT_EQ(serialize_semantic_index_pretty(sample_index()), kSemanticIndexPretty);
  for (const char* text : {kSemanticIndexPretty, kEmptyPretty}) {
    auto r = deserialize_semantic_index(text);
    // A failed read has no value to dereference, so the test stops here and prints the reader's
    // message.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(serialize_semantic_index_pretty(*r), text);
  }
  // Read again because the result inside the loop is gone. `chunks` below is a reference into this
  // result, so `r` has to stay alive while it is used.
  auto r = deserialize_semantic_index(kSemanticIndexPretty);
  ASSERT_TRUE(r.ok());
  const auto& chunks = r->files.at("docs/a.md").chunks;
  EXPECT_EQ(chunks.at(0).heading, "Intro");
  // null becomes an absent optional, not an empty string; an empty string would be a heading that
  // exists.
  EXPECT_FALSE(chunks.at(1).heading.has_value());
  EXPECT_EQ(chunks.at(1).char_count, 400u);
}

// A chunk or a file entry written by itself starts at column one with its members indented by two
// spaces, while the same chunk inside the index has its members ten spaces in. Indentation
// therefore follows the depth at which a record is written.
TEST(SemanticIndexText, PartsHaveTheirOwnWritersAndReaders) {
  const ChunkMetadata chunk{"c1", std::nullopt, 3, 4, 10};
  EXPECT_EQ(serialize_chunk_metadata_pretty(chunk),
            "{\n  \"id\": \"c1\",\n  \"heading\": null,\n  \"start_line\": 3,\n  \"end_line\": 4,\n"
            "  \"char_count\": 10\n}");
  // With no chunks the entry still writes its `chunks` key, as [] on one line, and reading that
  // text back gives an empty vector.
  const FileSemanticEntry entry{"h", "pdf", "t", {}};
  const char* entry_text =
      "{\n  \"content_hash\": \"h\",\n  \"file_type\": \"pdf\",\n  \"indexed_at\": \"t\",\n  \"chunks\": []\n}";
  EXPECT_EQ(serialize_file_semantic_entry_pretty(entry), entry_text);
  auto e = deserialize_file_semantic_entry(entry_text);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_TRUE(e->chunks.empty());
  // One list may mix both forms. The first element is positional (id, heading, start, end, count);
  // the second is an object that leaves out its heading.
  auto list = deserialize_chunk_metadata_list(R"([["a","Page 1",0,1,2],{"id":"b","start_line":2,"end_line":3,"char_count":4}])");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).heading, "Page 1");
  // Paths are keys of a map, so a repeated one replaces the earlier entry. A repeated member name
  // of a record is an error instead, as the `model_id` case in ReadErrors shows.
  auto files = deserialize_semantic_files_map(R"({"x":["h1","text","t",[]],"x":["h2","text","t",[]]})");
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files->at("x").content_hash, "h2");  // a path given twice keeps the later entry
}

TEST(SemanticIndexText, AcceptedFormsAndDefaults) {
  // Each text reads, and is written back (compact) as given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // status absent: "idle"; another version or model is still read (the loader decides)
      {R"({"version":2,"model_id":"other","embedding_dim":3,"updated_at":"x","total_chunks":0,"files":{}})",
       R"({"version":2,"model_id":"other","embedding_dim":3,"updated_at":"x","total_chunks":0,"status":"idle","files":{}})"},
      // heading absent or null: none; unknown keys skipped
      {R"({"files":{"a":{"content_hash":"h","file_type":"text","indexed_at":"t","chunks":[{"id":"c","start_line":1,)"
       R"("end_line":2,"char_count":3,"vector":[0.1,0.2]},{"id":"d","heading":null,"start_line":1,"end_line":2,)"
       R"("char_count":3}]}},"total_chunks":2,"updated_at":"","embedding_dim":384,"model_id":"m","version":1,"status":"?"})",
       R"({"version":1,"model_id":"m","embedding_dim":384,"updated_at":"","total_chunks":2,"status":"?","files":)"
       R"({"a":{"content_hash":"h","file_type":"text","indexed_at":"t","chunks":[{"id":"c","heading":null,"start_line":1,)"
       R"("end_line":2,"char_count":3},{"id":"d","heading":null,"start_line":1,"end_line":2,"char_count":3}]}}})"},
      // the array form with every member
      {R"([1,"m",384,"",0,"idle",{}])",
       R"({"version":1,"model_id":"m","embedding_dim":384,"updated_at":"","total_chunks":0,"status":"idle","files":{}})"},
  };
  // The second text of a pair is what the compact writer gives for the value just read. It shows
  // the filled-in defaults and the dropped unknown keys, and it comes out in member order even
  // where the input starts with `files` and ends with `status`.
  for (const auto& [text, written] : cases) {
    auto r = deserialize_semantic_index(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(json::to_compact(*r), written) << text;
  }
}

// Wraps a reader of one record type as a plain text-to-message function. T is deduced from the
// function pointer and disappears from the result, so readers of three different records can share
// one case table.
template <class T>
std::function<std::string(std::string_view)> error_of(Result<T> (*read)(std::string_view)) {
  // The pointer is captured by value, so the wrapper stays usable after this call returns.
  return [read](std::string_view text) {
    auto r = read(text);
    // An unexpected success turns into a marker that matches none of the expected messages. The
    // case then fails as an ordinary comparison, and error() is not called on a good result.
    return r.ok() ? std::string("<read succeeded>") : r.error();
  };
}

TEST(SemanticIndexText, ReadErrors) {
  const auto index = error_of(deserialize_semantic_index);
  const auto entry = error_of(deserialize_file_semantic_entry);
  const auto chunk = error_of(deserialize_chunk_metadata);
  // These 81 characters are shared by two cases and count in their columns: `"status":` takes the
  // text to 90 and null to 94, which is the column the first case expects.
  const std::string head = R"({"version":1,"model_id":"m","embedding_dim":384,"updated_at":"","total_chunks":0,)";
  // `text` owns its characters because some cases are built by joining `head` with a literal,
  // which yields a temporary string.
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string message;
  };
  // Columns start at 1. A bad scalar is reported at its last character, so the ten digits after
  // `{"version":` end at 21. A missing member is reported at the closing bracket. A container of
  // the wrong kind is reported at the character before it, here the colon at 65. An array's
  // "invalid length" is the position of the member that could not be filled, not the number given:
  // `["c"]` says 2 because the absent heading at position 1 is taken as none and start_line fails
  // next.
  const std::vector<Case> cases = {
      // a default applies to an absent key only
      {index, head + R"("status":null,"files":{}})", "invalid type: null, expected a string at line 1 column 94"},
      {index, head + R"("status":"idle"})", "missing field `files` at line 1 column 97"},
      {index, R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {index, R"({"model_id":"m","model_id":"m"})", "duplicate field `model_id` at line 1 column 26"},
      {index, R"({"total_chunks":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
      {index, R"([])", "invalid length 0, expected struct SemanticIndex with 7 elements at line 1 column 2"},
      // status takes its default when the array ends before it; the next member fails
      {index, R"([1,"m",384,"",0])",
       "invalid length 6, expected struct SemanticIndex with 7 elements at line 1 column 16"},
      {index, R"([1,"m",384,"",0,"idle",{},0])", "trailing characters at line 1 column 27"},
      {index, "true", "invalid type: boolean `true`, expected struct SemanticIndex at line 1 column 4"},
      {entry, R"({"content_hash":"h","file_type":"text","indexed_at":"t"})",
       "missing field `chunks` at line 1 column 56"},
      {entry, R"(["h","text","t"])",
       "invalid length 3, expected struct FileSemanticEntry with 4 elements at line 1 column 16"},
      {entry, R"({"content_hash":"h","file_type":"text","indexed_at":"t","chunks":{}})",
       "invalid type: map, expected a sequence at line 1 column 65"},
      {chunk, R"(["c"])", "invalid length 2, expected struct ChunkMetadata with 5 elements at line 1 column 5"},
      {chunk, R"({"id":"c","heading":1,"start_line":0,"end_line":0,"char_count":0})",
       "invalid type: integer `1`, expected a string at line 1 column 21"},
      {chunk, R"({"id":"c","start_line":0,"end_line":-3,"char_count":0})",
       "invalid value: integer `-3`, expected u64 at line 1 column 38"},
      {chunk, R"({"id":null,"start_line":0,"end_line":0,"char_count":0})",
       "invalid type: null, expected a string at line 1 column 10"},
      {chunk, "{\"id\":\"c\",\"start_line\":0,\n\"end_line\":0}", "missing field `char_count` at line 2 column 13"},
  };
  // EXPECT lets the loop go on, so one run reports every case that differs.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

// ------------------------------------------------------------------ replies

TEST(SemanticReplies, StatusWritesItsFourMembersOnly) {
  // Default-built, so the text below also pins the initial state: NotAvailable, no progress and no
  // error.
  SemanticIndexStatus initial;
  // These two members are given visible values to prove that they stay out of the written text.
  initial.active_jobs = 3;
  initial.full_rebuild_running = true;
  EXPECT_EQ(serialize_semantic_index_status(initial),
            R"({"status":"NotAvailable","progress_current":0,"progress_total":0,"error":null})");
  // Positional order is state, current, total, error, then the two members that are not written.
  // The last case has quotes inside the message, which must come out escaped.
  const std::vector<std::pair<SemanticIndexStatus, std::string>> cases = {
      {{SemanticIndexState::Idle, 0, 0, std::nullopt, 0, false},
       R"({"status":"Idle","progress_current":0,"progress_total":0,"error":null})"},
      {{SemanticIndexState::Indexing, 4, 17, std::nullopt, 1, false},
       R"({"status":"Indexing","progress_current":4,"progress_total":17,"error":null})"},
      {{SemanticIndexState::Error, 1, 2, "Model not found: \"x\"", 0, false},
       R"({"status":"Error","progress_current":1,"progress_total":2,"error":"Model not found: \"x\""})"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(serialize_semantic_index_status(status), text);
  // A state written alone is a complete JSON string, so its quotes belong to the expected text.
  EXPECT_EQ(serialize_semantic_index_state(SemanticIndexState::NotAvailable), R"("NotAvailable")");
}

// Scores are floats and must be printed with the shortest text that identifies the float. Widening
// 0.1f to double first would print 0.10000000149011612 instead of 0.1.
TEST(SemanticReplies, SearchHitsAndRelatedFilesWriteScoresAsF32) {
  // The three scores cover an ordinary fraction, a value small enough for exponent form, and NaN,
  // which JSON cannot express and which is written as null. Two headings are absent and one
  // snippet is empty.
  const std::vector<SemanticSearchResult> hits = {
      {"a.md", "Intro", 0, 4, "Hello", 0.1f, "1a2b3c4d"},
      {"b.pdf", std::nullopt, 7, 9, "", 1e-7f, "5e6f7a8b"},
      {"c.md", std::nullopt, 0, 0, "x", std::nanf(""), "c"},
  };
  EXPECT_EQ(serialize_semantic_search_result(hits[0]),
            R"({"file_path":"a.md","heading":"Intro","start_line":0,"end_line":4,"snippet":"Hello","score":0.1,)"
            R"("chunk_id":"1a2b3c4d"})");
  // The list keeps the order of the vector and repeats the single-record text between commas,
  // without spaces.
  EXPECT_EQ(serialize_semantic_search_results(hits),
            R"([{"file_path":"a.md","heading":"Intro","start_line":0,"end_line":4,"snippet":"Hello","score":0.1,)"
            R"("chunk_id":"1a2b3c4d"},{"file_path":"b.pdf","heading":null,"start_line":7,"end_line":9,"snippet":"",)"
            R"("score":1e-7,"chunk_id":"5e6f7a8b"},{"file_path":"c.md","heading":null,"start_line":0,"end_line":0,)"
            R"("snippet":"x","score":null,"chunk_id":"c"}])");
  EXPECT_EQ(serialize_semantic_search_results({}), "[]");
  // 0.875 and -0.25 are exact in binary, so they look the same as float or double; they check the
  // sign and the layout, and the hits above check the float printing. Here the score comes before
  // the snippet, the reverse of a search hit.
  const std::vector<RelatedFile> related = {{"notes/b.md", 0.875f, "Beta"}, {"c.md", -0.25f, ""}};
  EXPECT_EQ(serialize_related_file(related[0]), R"({"file_path":"notes/b.md","score":0.875,"snippet":"Beta"})");
  EXPECT_EQ(serialize_related_files(related),
            R"([{"file_path":"notes/b.md","score":0.875,"snippet":"Beta"},{"file_path":"c.md","score":-0.25,"snippet":""}])");
}

}  // namespace
}  // namespace velna
