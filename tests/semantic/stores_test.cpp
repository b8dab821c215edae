// index.json and the two binary stores on disk: member order, what loads as
// the default index, round trips, and damaged stores that must end in their
// error text (never a read out of range).
#include <gtest/gtest.h>

#include <cstring>

#include "semantic/binary_stores.hpp"
#include "semantic/index_file.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Saves, damages and reloads a project's semantic index, chunk texts and embeddings inside
// temporary folders. A test either writes through the store functions or plants raw bytes at a
// store's path, then compares the values read back, the error text or what is left on disk. The
// hand-built stores are joined from magic letters, u32 and u16 values and text; the two helpers
// copy an integer's bytes as they lie in memory, so on a little-endian machine u32(1) gives 01 00
// 00 00. Each test makes its own TempDir, so no test depends on the order they run in.
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u16(std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

TEST(SemanticIndexFile, DefaultIndexSavesInMemberOrder) {
  TempDir root;
  // The file is compared as one string, so the two-space indent, the member order, the one-line
  // empty "files" object and the missing final newline are all fixed by this test.
  ASSERT_TRUE(save_semantic_index(root.path(), default_semantic_index()).ok());
  EXPECT_EQ(read_file(semantic_index_path(root.path())),
            "{\n  \"version\": 1,\n  \"model_id\": \"all-MiniLM-L6-v2\",\n  \"embedding_dim\": 384,\n"
            "  \"updated_at\": \"\",\n  \"total_chunks\": 0,\n  \"status\": \"idle\",\n  \"files\": {}\n}");
}

TEST(SemanticIndexFile, RoundTripAndWhatLoadsAsDefault) {
  TempDir root;
  SemanticIndex index = default_semantic_index();
  index.total_chunks = 1;
  index.files["notes/a.md"] = FileSemanticEntry{std::string(64, 'a'), "markdown", "2026-01-01T00:00:00+00:00",
                                                {ChunkMetadata{"0123abcd", std::nullopt, 0, 3, 10}}};
  ASSERT_TRUE(save_semantic_index(root.path(), index).ok());
  const SemanticIndex loaded = load_semantic_index(root.path());
  // Only the number of files and the first chunk's id are compared. Both at() calls throw when the
  // entry is absent, which also fails the test.
  EXPECT_EQ(loaded.files.size(), 1u);
  EXPECT_EQ(loaded.files.at("notes/a.md").chunks.at(0).id, "0123abcd");

  // file_stays tells whether index.json is still at its path after the load. A well-formed index
  // with another version or model id is passed over and left in place; one without its "files"
  // member, or text that is not JSON, is gone from that path.
  const struct {
    std::string text;
    bool file_stays;
  } defaults[] = {
      {R"({"version":2,"model_id":"all-MiniLM-L6-v2","embedding_dim":384,"updated_at":"","total_chunks":0,"files":{}})", true},
      {R"({"version":1,"model_id":"other","embedding_dim":384,"updated_at":"","total_chunks":0,"files":{}})", true},
      {R"({"version":1,"model_id":"all-MiniLM-L6-v2","embedding_dim":384,"updated_at":"","total_chunks":0})", false},
      {"{not json", false},
  };
  for (const auto& c : defaults) {
    TempDir other;
    const fs::path path = other.write(".velna.nosync/semantic/index.json", c.text);
    const SemanticIndex d = load_semantic_index(other.path());
    EXPECT_TRUE(d.files.empty()) << c.text;
    // Version 1 shows that the default index came back whole: the first case has version 2 on
    // disk, and none of it may reach the result.
    EXPECT_EQ(d.version, 1u);
    EXPECT_EQ(fs::exists(path), c.file_stays) << c.text;
  }
}

TEST(BinaryStores, RoundTripWithWrongWidthsLeftOut) {
  TempDir root;
  // The writer below is told width 3. "bbbbbbbb" has two floats, so it is dropped without failing
  // the write, and two of the three vectors reach the disk. The second text has a two-byte UTF-8
  // letter, which must come back byte for byte.
  EmbeddingMap vectors{{"aaaaaaaa", {1, 2, 3}}, {"bbbbbbbb", {4, 5}}, {"cccccccc", {-1, 0.5f, 7}}};
  ChunkTextMap texts{{"aaaaaaaa", "first"}, {"cccccccc", "caf\xc3\xa9"}};
  ASSERT_TRUE(write_embeddings_file(root.path(), vectors, 3).ok());
  ASSERT_TRUE(write_chunk_texts(root.path(), texts).ok());
  EXPECT_TRUE(embeddings_file_matches(root.path(), 3, 2));
  // The count is right here and only the width differs, so a check of the count alone would not
  // pass. The expected count is 2, not 3, because the dropped vector is not counted.
  EXPECT_FALSE(embeddings_file_matches(root.path(), 384, 2));
  EXPECT_TRUE(chunks_file_matches(root.path(), 2));
  EXPECT_FALSE(chunks_file_matches(root.path(), 3));
  auto read_vectors = read_embeddings_file(root.path());
  // Two levels are checked: ok() says that the read did not fail, and the inner value says that a
  // store was there. Both must hold before the double dereference below.
  ASSERT_TRUE(read_vectors.ok() && *read_vectors);
  vectors.erase("bbbbbbbb");
  EXPECT_EQ(**read_vectors, vectors);
  auto read_texts = read_chunk_texts(root.path());
  ASSERT_TRUE(read_texts.ok() && *read_texts);
  EXPECT_EQ(**read_texts, texts);
  // No temporary file may stay beside the store once a write has succeeded.
  EXPECT_FALSE(fs::exists(chunks_file_path(root.path()).string() + ".tmp"));

  ASSERT_TRUE(write_chunk_texts(root.path(), {}).ok());
  ASSERT_TRUE(write_embeddings_file(root.path(), {}, 384).ok());
  // An empty store is still a file with a full header: magic, version and count make 3 x 4 = 12
  // bytes. The embeddings header also holds the width, which makes 16.
  EXPECT_EQ(fs::file_size(chunks_file_path(root.path())), 12u);
  EXPECT_EQ(fs::file_size(embeddings_file_path(root.path())), 16u);
}

TEST(BinaryStores, DamagedStoresEndInTheirErrors) {
  TempDir root;
  // One whole record takes 16 bytes: a two-byte id length, eight bytes of id, a four-byte text
  // length and two bytes of text.
  const std::string record = u16(8) + "abcdefgh" + u32(2) + "hi";
  // The cases follow the order of the layout: cut headers, magic, version, record count, text
  // length, then the id's encoding. A huge count must end as truncation, not as a huge allocation.
  // The length 0xFFFFFFF0 is read at offset 22, so the text starts at 26; added in 32 bits the end
  // would wrap to 10, inside the 28-byte file, and pass a careless range check. Byte 0xFF cannot
  // begin a UTF-8 sequence, hence index 0 in the last error.
  const struct {
    std::string bytes;
    std::string error;
  } chunk_cases[] = {
      {"", "Consolidated chunks file truncated"},
      {"VLN", "Consolidated chunks file truncated"},
      {"VLNC\x01", "Consolidated chunks file truncated"},
      {"XXXX" + u32(1) + u32(0), "Invalid magic bytes in consolidated chunks"},
      {"VLNC" + u32(2) + u32(0), "Unsupported consolidated chunks version: 2 (expected 1)"},
      {"VLNC" + u32(1) + u32(2) + record, "Consolidated chunks file truncated"},
      {"VLNC" + u32(1) + u32(0xFFFFFFFF) + record, "Consolidated chunks file truncated"},
      {"VLNC" + u32(1) + u32(1) + u16(8) + "abcdefgh" + u32(0xFFFFFFF0) + "hi", "Consolidated chunks file truncated"},
      {"VLNC" + u32(1) + u32(1) + u16(2) + "\xff\xfe" + u32(0),
       "Invalid UTF-8 in chunk ID: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : chunk_cases) {
    root.write(".velna.nosync/semantic/chunks.bin", c.bytes);
    auto r = read_chunk_texts(root.path());
    ASSERT_FALSE(r.ok()) << c.bytes.size();
    EXPECT_EQ(r.error(), c.error);
  }
  // A folder in the store's place is an error of the read, not an absent store.
  fs::remove(root / ".velna.nosync/semantic/chunks.bin");
  root.mkdir(".velna.nosync/semantic/chunks.bin");
  ASSERT_FALSE(read_chunk_texts(root.path()).ok());
  EXPECT_EQ(read_chunk_texts(root.path()).error(), "Failed to read consolidated chunks: Is a directory (os error 21)");
  // The folder has to go before a file of the same name can be written; fs::remove can do it
  // because the folder is empty.
  fs::remove(root / ".velna.nosync/semantic/chunks.bin");
  // Extra bytes after the counted records are ignored.
  root.write(".velna.nosync/semantic/chunks.bin", "VLNC" + u32(1) + u32(1) + record + "junk");
  EXPECT_EQ(read_chunk_texts(root.path())->value().at("abcdefgh"), "hi");

  // The first header stops after two of its three numbers. In the second, 0x40000000 times four
  // bytes is 2^32, which would wrap to 0 in 32 bits. In the third, 1 times 2 asks for two floats,
  // eight bytes, and only four follow the id.
  const struct {
    std::string bytes;
    std::string error;
  } vector_cases[] = {
      {"VLNE" + u32(1) + u32(4), "Consolidated embeddings file truncated"},
      {"VLNE" + u32(1) + u32(0x40000000) + u32(3) + u16(8) + "abcdefgh", "Consolidated embeddings file truncated"},
      {"VLNE" + u32(1) + u32(1) + u32(2) + u16(8) + "abcdefgh" + u32(0), "Consolidated embeddings file truncated"},
  };
  for (const auto& c : vector_cases) {
    root.write(".velna.nosync/semantic/embeddings.bin", c.bytes);
    auto r = read_embeddings_file(root.path());
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(BinaryStores, LegacyVectorsOnlyUnderSafeIds) {
  TempDir root;
  SemanticIndex index = default_semantic_index();
  index.embedding_dim = 2;
  // Joined to the legacy folder, "../../x" would lead to .velna.nosync/x.bin. That file is planted
  // below with eight valid bytes, so following the id would add a second vector and break the
  // comparison.
  index.files["a.md"].chunks = {ChunkMetadata{"0000abcd", std::nullopt}, ChunkMetadata{"../../x", std::nullopt},
                                ChunkMetadata{"1111aaaa", std::nullopt}};
  const float v[] = {0.5f, 0.25f};
  root.write(".velna.nosync/semantic/embeddings/0000abcd.bin", std::string(reinterpret_cast<const char*>(v), 8));
  root.write(".velna.nosync/semantic/embeddings/1111aaaa.bin", "123456");  // not a multiple of 4
  root.write(".velna.nosync/x.bin", std::string(reinterpret_cast<const char*>(v), 8));
  const EmbeddingMap loaded = load_embeddings(root.path(), index);
  EXPECT_EQ(loaded, (EmbeddingMap{{"0000abcd", {0.5f, 0.25f}}}));
  // This also prepares the last check: with the legacy files left in place, the fallback would
  // find "0000abcd" again.
  remove_legacy_embeddings_dir(root.path());
  EXPECT_FALSE(fs::exists(legacy_embeddings_dir(root.path())));

  // A consolidated store of another width falls back to the legacy files too.
  ASSERT_TRUE(write_embeddings_file(root.path(), {{"0000abcd", {1, 2, 3}}}, 3).ok());
  // The store's width is 3 and the index asks for 2, so its vector is not used, and no legacy file
  // is left to replace it.
  EXPECT_TRUE(load_embeddings(root.path(), index).empty());
}

// The semantic folder, or the data folder, is a link to a user's folder: the
// writers refuse it and the readers find nothing; the user's files stay.
TEST(SemanticStores, ALinkInPlaceOfTheirFolderIsNeverWrittenThrough) {
  for (const char* linked : {".velna.nosync", ".velna.nosync/semantic"}) {
    SCOPED_TRACE(linked);
    TempDir root, outside;
    for (const char* name : {"index.json", "chunks.bin", "embeddings.bin", "embeddings/0123abcd.bin"}) {
      outside.write(name, "the user's own file");
    }
    // For ".velna.nosync" the parent is the root itself; for the semantic folder a real data
    // folder has to exist first to hold the link.
    fs::create_directories((root / linked).parent_path());
    fs::create_directory_symlink(outside.path(), root / linked);
    const auto saved = save_semantic_index(root.path(), default_semantic_index());
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("Link refused at "), std::string::npos) << saved.error();
    EXPECT_FALSE(write_chunk_texts(root.path(), {{"0123abcd", "text"}}));
    EXPECT_FALSE(write_embeddings_file(root.path(), {{"0123abcd", std::vector<float>(4, 1.0f)}}, 4));
    EXPECT_FALSE(read_chunk_texts(root.path()));
    EXPECT_FALSE(load_legacy_chunk_embedding(root.path(), "0123abcd"));
    // With the semantic folder linked, the legacy path leads to the user's own "embeddings"
    // folder, so a removal that followed the link would delete it.
    remove_legacy_embeddings_dir(root.path());
    for (const char* name : {"index.json", "chunks.bin", "embeddings.bin", "embeddings/0123abcd.bin"}) {
      EXPECT_EQ(read_file(outside / name), "the user's own file") << name;
    }
    // Three files and the "embeddings" folder make four entries. The count catches what the
    // contents cannot: with the data folder linked, a write through it would add a new "semantic"
    // folder and leave the four files unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 4);
  }
}

}  // namespace
}  // namespace velna
