// The assistant's read records follow a renamed file or folder.
#include <gtest/gtest.h>

#include "proposals/reads_file.hpp"
#include "records/proposal_records.hpp"
#include "support/temp_dir.hpp"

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
            "\"c\\r\\n\"\n  },\n  \"c.md\": {\n    \"read_at\": \"c\",\n    \"content_hash\": \"h\",\n    "
            "\"content\": \"c\\r\\n\"\n  }\n}");
  const std::string before = testing::read_file(root / ".velna_reads.json");
  ASSERT_TRUE(rename_file_read(root.path(), "missing.md", "x.md").ok());
  EXPECT_EQ(testing::read_file(root / ".velna_reads.json"), before);
}

TEST(ReadsFile, DamagedFiles) {
  TempDir root;
  root.write(".velna_reads.json", R"({"a.md":{"read_at":"x","content":"c"}})");  // no content_hash
  ASSERT_TRUE(rename_file_read(root.path(), "a.md", "b.md").ok());
  EXPECT_FALSE(fs::exists(root / ".velna_reads.json"));  // set aside as corrupt; nothing to move
}

}  // namespace
}  // namespace velna
