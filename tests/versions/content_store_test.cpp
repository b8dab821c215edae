// The blob store and the version folders: dedupe, folding, folder keys and
// the names the store refuses to touch.
#include "versions/content_store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "version_fixture.hpp"
#include "versions/content_hash.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::VersionStoreTest;

TEST_F(VersionStoreTest, EqualTextsShareOneFoldedBlob) {
  const std::string crlf = "a\r\nb\r\r\n", lf = "a\nb\r\r\n", folded = "a\nb\r\n";
  const std::string hash = compute_content_hash(crlf);
  ASSERT_EQ(hash, compute_content_hash(lf));
  ASSERT_TRUE(store_content(root, hash, crlf).ok());
  ASSERT_TRUE(store_content(root, hash, "not the same text").ok());  // the hash is trusted
  EXPECT_EQ(read_file(data / "content" / (hash + ".md")), folded);
  EXPECT_EQ(*read_content(root, hash), folded);
  EXPECT_EQ(*content_size(root, hash), folded.size());

  const std::string empty = compute_content_hash("");
  ASSERT_TRUE(store_content(root, empty, "").ok());
  EXPECT_EQ(*content_size(root, empty), 0u);
  auto hashes = *list_content_hashes(root);
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{std::min(hash, empty), std::max(hash, empty)}));

  // Sub-folders, other extensions and ".MD" are not blobs, though every file counts towards the size.
  testing::put(data / "content/notes.txt", "12345");
  testing::put(data / "content/UPPER.MD", "1");
  fs::create_directories(data / "content/sub.md");
  EXPECT_EQ(list_content_hashes(root)->size(), 2u);
  EXPECT_EQ(*content_store_size(root), folded.size() + 6);
}

TEST_F(VersionStoreTest, AbsentBlobsAndFolders) {
  const std::string hash = compute_content_hash("never stored");
  EXPECT_EQ(read_content(root, hash).error(), "Content not found for hash: " + hash);
  EXPECT_EQ(*content_size(root, hash), 0u);
  EXPECT_TRUE(delete_content(root, hash).ok());
  EXPECT_EQ(*content_store_size(root), 0u);
  EXPECT_TRUE(list_content_hashes(root)->empty());
  EXPECT_TRUE(list_versioned_files(root)->empty());
  EXPECT_FALSE(fs::exists(data));
}

// Hashes come from stored records, which are outside input.
TEST_F(VersionStoreTest, OnlyRealHashesBecomeFileNames) {
  testing::put(data / "content/keep.md", "k");
  testing::put(root / "victim.md", "v");
  for (const std::string& bad : std::vector<std::string>{"", "../../victim", "../content/keep", std::string(64, 'A'), std::string(63, 'a'),
                                std::string(65, 'a'), std::string(63, 'a') + "/", std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(is_content_hash(bad)) << bad;
    EXPECT_EQ(read_content(root, bad).error(), "Invalid content hash: " + bad);
    EXPECT_FALSE(delete_content(root, bad).ok()) << bad;
    EXPECT_FALSE(store_content(root, bad, "x").ok()) << bad;
    EXPECT_FALSE(content_size(root, bad).ok()) << bad;
  }
  EXPECT_TRUE(fs::exists(root / "victim.md"));
  EXPECT_TRUE(fs::exists(data / "content/keep.md"));
}

TEST_F(VersionStoreTest, FolderKeysRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"notes/My File.md", "notes%2FMy%20File.md"},
      {"\xC3\x9Cn\xC3\xAF" "code.md", "%C3%9Cn%C3%AFcode.md"},
      {"notes\\a.md", "notes%5Ca.md"},
      {"100%2F.md", "100%252F.md"},
      {"a:b~c_d-e.f", "a%3Ab~c_d-e.f"},
      {"\xAB", "%AB"},
  };
  for (const auto& [path, key] : keys) {
    EXPECT_EQ(folder_key(path), key) << path;
    if (path != "\xAB") {
      EXPECT_EQ(decode_folder_key(key), path) << key;
    }
  }
  EXPECT_EQ(decode_folder_key("a%2fb.md"), "a/b.md");
  EXPECT_EQ(decode_folder_key("100%.md"), "100%.md");
  EXPECT_EQ(decode_folder_key("%FF"), std::nullopt);
}

// "", "." and ".." would name the versions folder itself or the data folder.
TEST_F(VersionStoreTest, TheStoreRefusesPathsWithoutAFolderOfTheirOwn) {
  testing::put(data / "versions/a.md/index.json", "{}");
  testing::put(data / "activity.json", "{}");
  for (const std::string bad : {"", ".", ".."}) {
    EXPECT_EQ(version_dir_rel(bad).error(), "Invalid file path: " + bad);
    EXPECT_FALSE(delete_version_dir(root, bad).ok());
    EXPECT_FALSE(ensure_version_dir(root, bad).ok());
    EXPECT_FALSE(load_version_index(root, bad).ok());
    EXPECT_FALSE(save_version_index(root, bad, FileVersionIndex{}).ok());
  }
  EXPECT_TRUE(fs::exists(data / "versions/a.md/index.json"));
  EXPECT_TRUE(fs::exists(data / "activity.json"));
  // "..." is an ordinary name.
  ASSERT_TRUE(ensure_version_dir(root, "...").ok());
  EXPECT_TRUE(fs::is_directory(data / "versions/..."));
  ASSERT_TRUE(delete_version_dir(root, "...").ok());
  EXPECT_TRUE(fs::exists(data / "versions/a.md/index.json"));
}

// A blob whose bytes no longer hash to its name is an error, never a text;
// only the text its name promises writes it again.
// A damaged blob (cut short, or of the same size with a flipped or zeroed
// byte) is an error when read, is never kept as the copy of its own text
// (storing that text writes it again, whichever way it is stored), and is
// never replaced by a text its name does not promise.
TEST_F(VersionStoreTest, ADamagedBlobIsAnErrorAndOnlyItsOwnTextMendsIt) {
  const std::string text = "a whole text\n";
  const std::string hash = compute_content_hash(text);
  const fs::path blob = data / "content" / (hash + ".md");
  struct Damage {
    const char* what;
    std::string bytes;
  };
  const std::vector<Damage> damages = {{"cut short", text.substr(0, 4)},
                                       {"a flipped byte", "A whole text\n"},
                                       {"zeroed", std::string(text.size(), '\0')}};
  using Store = std::function<Status()>;
  const std::vector<std::pair<const char*, Store>> stores = {
      {"store_content", [&] { return store_content(root, hash, text); }},
      {"store_original",
       [&] {
         auto kept = store_original(root, text);
         return kept ? Status() : Status(kept.failure());
       }},
  };
  ASSERT_TRUE(store_content(root, hash, text).ok());
  for (const auto& d : damages) {
    for (const auto& [how, store] : stores) {
      SCOPED_TRACE(std::string(d.what) + ", " + how);
      testing::put(blob, d.bytes);
      EXPECT_EQ(read_content(root, hash).error(), "Version content is damaged: " + hash);
      ASSERT_TRUE(store_content(root, hash, "another text").ok());  // the hash is trusted, the text is not its
      EXPECT_EQ(testing::read_file(blob), d.bytes);
      ASSERT_TRUE(store().ok());
      EXPECT_EQ(*read_content(root, hash), text);
      EXPECT_EQ(*read_original(root, hash), text);
    }
  }
}

}  // namespace
}  // namespace velna
