// The assistant's read records: renames, records and removals, damaged files.
// Members the connector added and this version does not know are kept.
#include <gtest/gtest.h>

#include "proposals/reads_file.hpp"
#include "records/proposal_records.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string record(const std::string& at) {
  return R"({"read_at":")" + at + R"(","content_hash":"h","content":"c\r\n","extra":1})";
}

TEST(ReadsFile, RenameMovesOneRecordUnchanged) {
  TempDir root;
  EXPECT_TRUE(rename_file_read(root.path(), "a.md", "b.md").ok());
  EXPECT_FALSE(fs::exists(root / ".velna_reads.json"));  // never created here

  root.write(".velna_reads.json", "{\"a.md\":" + record("any text") + ",\"b.md\":" + record("older") +
                                      ",\"c.md\":" + record("c") + "}");
  ASSERT_TRUE(rename_file_read(root.path(), "a.md", "b.md").ok());
  EXPECT_EQ(testing::read_file(root / ".velna_reads.json"),
            "{\n  \"b.md\": {\n    \"read_at\": \"any text\",\n    \"content_hash\": \"h\",\n    \"content\": "
            "\"c\\r\\n\",\n    \"extra\": 1\n  },\n  \"c.md\": {\n    \"read_at\": \"c\",\n    \"content_hash\": \"h\",\n    "
            "\"content\": \"c\\r\\n\",\n    \"extra\": 1\n  }\n}");
  const std::string before = testing::read_file(root / ".velna_reads.json");
  ASSERT_TRUE(rename_file_read(root.path(), "missing.md", "x.md").ok());
  EXPECT_EQ(testing::read_file(root / ".velna_reads.json"), before);
}

// A malformed record is set aside in the ".corrupt." copy; the clean ones
// stay and move. Text that is no JSON at all is backed up and removed.
TEST(ReadsFile, DamagedFiles) {
  TempDir root;
  const std::string damaged = "{\"a.md\":{\"read_at\":\"x\",\"content\":\"c\"},\"c.md\":" + record("c") + "}";
  root.write(".velna_reads.json", damaged);  // a.md has no content_hash
  ASSERT_TRUE(rename_file_read(root.path(), "c.md", "d.md").ok());
  auto kept = deserialize_reads(testing::read_file(root / ".velna_reads.json"));
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->count("d.md"), 1u);
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(root.path())) {
    if (e.path().filename().native().starts_with(".velna_reads.json.corrupt.")) backups.push_back(testing::read_file(e.path()));
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0], damaged);

  TempDir other;
  other.write(".velna_reads.json", "{not json");
  ASSERT_TRUE(rename_file_read(other.path(), "a.md", "b.md").ok());
  EXPECT_FALSE(fs::exists(other / ".velna_reads.json"));
}

// Recording adds a record with a "+00:00" time and the hash of the LF text;
// a file that cannot be read as UTF-8 is never replaced.
TEST(ReadsFile, RecordAndRemove) {
  TempDir root;
  ASSERT_TRUE(record_file_read(root.path(), "n.md", "a\r\nb").ok());
  auto reads = deserialize_reads(testing::read_file(root / ".velna_reads.json"));
  ASSERT_TRUE(reads.ok());
  const FileReadData& r = reads->at("n.md");
  EXPECT_TRUE(r.read_at.ends_with("+00:00")) << r.read_at;
  EXPECT_EQ(r.content, "a\r\nb");
  EXPECT_EQ(r.content_hash, compute_content_hash("a\nb"));
  ASSERT_TRUE(remove_file_read(root.path(), "n.md").ok());
  EXPECT_EQ(testing::read_file(root / ".velna_reads.json"), "{}");

  root.write(".velna_reads.json", "{\"a.md\": \"\xff\"}");
  ASSERT_TRUE(record_file_read(root.path(), "b.md", "x").ok());
  EXPECT_EQ(testing::read_file(root / ".velna_reads.json"), "{\"a.md\": \"\xff\"}");
}

}  // namespace
}  // namespace velna
