// The per-file version index: its stored form, damaged indexes and the list
// of files with history.
#include "versions/version_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "version_fixture.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::version_at;
using testing::VersionStoreTest;

TEST_F(VersionStoreTest, AnIndexIsStoredNewestFirstAndReadBack) {
  // Loading an index that was never saved gives an empty one, not an error, and must not create
  // the data folder as a side effect.
  EXPECT_TRUE(load_version_index(root, "notes/a.md")->versions.empty());
  EXPECT_FALSE(fs::exists(data));
  FileVersionIndex index;
  index.versions.push_back(version_at("bbbbbbb", "2024-06-20T11:00:00.250Z"));
  index.versions.push_back(version_at("aaaaaaa", "2024-06-19T11:00:00Z"));
  // Only these two optional fields are set; the description stays unset, so the checks below see
  // both a filled field survive the round trip and an empty one written as null.
  index.versions[0].before_content_hash = std::string(64, 'b');
  index.versions[0].parent_version = "aaaaaaa";
  ASSERT_TRUE(save_version_index(root, "notes/a.md", index).ok());
  // The slash of the path is encoded as %2F, so a nested file still gets a single folder directly
  // under versions.
  const std::string stored = read_file(data / "versions/notes%2Fa.md/index.json");
  EXPECT_TRUE(stored.starts_with("{\n  \"versions\": [\n    {\n      \"version_id\": \"bbbbbbb\""));
  EXPECT_NE(stored.find("\"timestamp\": \"2024-06-20T11:00:00.250Z\""), std::string::npos);
  EXPECT_NE(stored.find("\"description\": null"), std::string::npos);
  EXPECT_EQ(stored.back(), '}');
  EXPECT_EQ(*load_version_index(root, "notes/a.md"), index);

  // Saving an empty index over a filled one keeps the file and leaves an empty array in it.
  ASSERT_TRUE(save_version_index(root, "notes/a.md", FileVersionIndex{}).ok());
  EXPECT_EQ(read_file(data / "versions/notes%2Fa.md/index.json"), "{\n  \"versions\": []\n}");
}

TEST_F(VersionStoreTest, ADamagedIndexStaysAndKeepsFailing) {
  // JSON that is cut off and well-formed JSON whose record is refused both fail as parse errors.
  // Bytes that are not UTF-8 fail earlier, with the read error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{", "Failed to parse version index: "},
      {R"({"versions":[{"version_id":"a","file_path":"a.md","source":{"type":"system"},"trigger":"typed",)"
       R"("content_hash":"h","timestamp":"2024-01-01T00:00:00Z"}]})",
       "Failed to parse version index: "},
      {"\xFF\xFE{}", "Failed to read version index: "},
  };
  for (const auto& [text, prefix] : cases) {
    testing::put(data / "versions/a.md/index.json", text);
    auto loaded = load_version_index(root, "a.md");
    ASSERT_FALSE(loaded.ok()) << text;
    EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
    // A failed load leaves the file byte for byte as it was, so the damaged history is neither
    // reset nor overwritten.
    EXPECT_EQ(read_file(data / "versions/a.md/index.json"), text);
  }
  // An object without a versions key is no damage: it loads as an empty history.
  testing::put(data / "versions/a.md/index.json", "{\"other\":1}");
  EXPECT_TRUE(load_version_index(root, "a.md")->versions.empty());
}

TEST_F(VersionStoreTest, VersionedFilesAreTheDecodableFolders) {
  // Lowercase hex decodes too, and a percent sign with no hex digits after it stands for itself.
  // %FF decodes to invalid UTF-8 and %2E%2E to "..", so neither of them names a file.
  for (const char* dir : {"a%2fb.md", "100%.md", "%FF", "plain.md", "%2E%2E"}) fs::create_directories(data / "versions" / dir);
  testing::put(data / "versions/loose.md", "not a folder");
  auto files = *list_versioned_files(root);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"100%.md", "a/b.md", "plain.md"}));
  // The raw folder listing still counts the two undecodable names, but not the loose file.
  EXPECT_EQ(list_version_dirs(root)->size(), 5u);
}

// A path whose percent-encoded name would not fit a file name gets a hashed
// folder that keeps the path in its index; listing finds it there, and a
// hashed folder that keeps no path (or another's) names no file.
TEST_F(VersionStoreTest, LongPathsGetAHashedFolderThatKeepsThePath) {
  // Percent-encoding turns each of the 38 Cyrillic letters into six characters, 228 in all; with
  // the 60 x's that makes 288, past the 255 limit before the rest is counted.
  const std::string long_path = "Розділ/" + std::string(60, 'x') + "_Довідник_користувача_з_налаштування.md";
  const std::string key = folder_key(long_path);
  ASSERT_TRUE(is_hashed_key(key));
  // The hash is taken over the plain path, not its encoded form. It can't be turned back into the
  // path, which is why the index has to carry it.
  EXPECT_EQ(key, std::string(kHashedKeyPrefix) + sha256_hex(long_path));
  EXPECT_FALSE(is_hashed_key(folder_key("notes/a.md")));
  EXPECT_EQ(folder_key(std::string(255, 'a')), std::string(255, 'a'));  // a key that fits is kept

  FileVersionIndex index;
  index.versions.push_back(version_at("aaaaaaa", "2024-06-19T11:00:00Z"));
  index.versions[0].file_path = long_path;
  ASSERT_TRUE(save_version_index(root, long_path, index).ok());
  // The closing brace right after the path shows that this is the index's own last member, not the
  // file_path inside a version record.
  EXPECT_NE(read_file(data / "versions" / key / "index.json").find("\"file_path\": \"" + long_path + "\"\n}"),
            std::string::npos);
  EXPECT_EQ(load_version_index(root, long_path)->versions, index.versions);
  // A short path can be decoded from its folder name, so its index gets no path of its own. The
  // two-space indent in the search text skips the file_path of the records, which sit deeper.
  ASSERT_TRUE(save_version_index(root, "short.md", index).ok());
  EXPECT_EQ(read_file(data / "versions/short.md/index.json").find("\n  \"file_path\""), std::string::npos);

  testing::put(data / "versions" / (std::string(kHashedKeyPrefix) + std::string(64, '0')) / "index.json",
               "{\"versions\":[]}");
  // The stored path counts only if its hash gives back the folder name, and other.md does not hash
  // to 64 ones.
  testing::put(data / "versions" / (std::string(kHashedKeyPrefix) + std::string(64, '1')) / "index.json",
               "{\"versions\":[],\"file_path\":\"other.md\"}");
  auto files = *list_versioned_files(root);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"short.md", long_path}));
  // The long path, short.md and the two hashed folders that name no file.
  EXPECT_EQ(list_version_dirs(root)->size(), 4u);
  ASSERT_TRUE(delete_version_dir(root, long_path).ok());
  EXPECT_FALSE(fs::exists(data / "versions" / key));
}

}  // namespace
}  // namespace velna
