// The text cache index and its upkeep hooks after renames and deletions.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Content files are named by the hash of their text, and checked against it.
std::string text_of(char digit) { return std::string("text ") + digit; }
std::string hash_of(char digit) { return sha256_hex(text_of(digit)); }
// Only the text hash depends on the digit, so entries made from the same digit share one content
// file; the other fields are the same in every entry.
TextCacheEntry entry(char digit) { return TextCacheEntry{"c", hash_of(digit), "t", 2, 5}; }

struct TextCache : ::testing::Test {
  TempDir root;
  // Seeds the cache straight on disk, with no document behind it: a content file for each digit,
  // then an index naming them. The index starts empty, so a call replaces the one that was there.
  // A failed ASSERT leaves only this helper; the test body goes on.
  void store(const std::vector<std::pair<std::string, char>>& entries) {
    TextCacheIndex index{kTextCacheVersion, {}};
    for (const auto& [key, digit] : entries) {
      index.entries[key] = entry(digit);
      fs::create_directories(text_cache_content_dir(root.path()));
      testing::write_file(text_cache_content_dir(root.path()) / (hash_of(digit) + ".txt"), text_of(digit));
    }
    ASSERT_TRUE(save_text_cache_index(root.path(), index).ok());
  }
  // Loads the index from disk on each call, so it shows what a hook really saved. The keys come
  // back sorted, whatever order they were stored in.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [k, e] : load_text_cache_index(root.path()).entries) out.push_back(k);
    return out;
  }
};

TEST_F(TextCache, MissingOldAndCorruptIndexes) {
  // With no index on disk, a load answers an empty one of the current version and must not create
  // the data folder as a side effect.
  EXPECT_EQ(load_text_cache_index(root.path()).version, 2u);
  EXPECT_FALSE(fs::exists(root / ".velna.nosync"));
  rename_text_cache_entry(root.path(), "a.pdf", "b.pdf");
  remove_text_cache_folder(root.path(), "docs");
  EXPECT_FALSE(fs::exists(root / ".velna.nosync"));  // nothing to change, nothing written

  ASSERT_TRUE(save_text_cache_index(root.path(), TextCacheIndex{2, {}}).ok());
  EXPECT_EQ(testing::read_file(text_cache_index_path(root.path())), "{\n  \"version\": 2,\n  \"entries\": {}\n}");
  // A well-formed index of an older version: its entries are dropped, not converted, but the file
  // is left alone.
  testing::write_file(text_cache_index_path(root.path()), R"({"version":1,"entries":{"a.pdf":{"content_hash":"c","text_hash":"t","extracted_at":"x","total_pages":1}}})");
  EXPECT_TRUE(load_text_cache_index(root.path()).entries.empty());
  EXPECT_TRUE(fs::exists(text_cache_index_path(root.path())));  // kept until the next save
  // This one claims the current version, but its entry has no total_pages, which the version 1
  // sample above does have, so the index counts as corrupt instead of old.
  testing::write_file(text_cache_index_path(root.path()), R"({"version":2,"entries":{"a.pdf":{"content_hash":"c","text_hash":"t","extracted_at":"x"}}})");
  EXPECT_TRUE(load_text_cache_index(root.path()).entries.empty());
  EXPECT_FALSE(fs::exists(text_cache_index_path(root.path())));  // corrupt: backed up and removed
}

TEST_F(TextCache, FolderHooksMoveAndRemoveOnlyWhatIsBelow) {
  // "docs2/c.pdf" begins with the same letters as the folder and "docs" is the folder's very name,
  // yet neither lies below it, so both must stay through every step.
  store({{"docs/a.pdf", 'a'}, {"docs/sub/b.docx", 'b'}, {"docs2/c.pdf", 'c'}, {"docs", 'd'}});
  rename_text_cache_folder(root.path(), "docs", "archive/docs");
  EXPECT_EQ(keys(), (std::vector<std::string>{"archive/docs/a.pdf", "archive/docs/sub/b.docx", "docs", "docs2/c.pdf"}));
  // Trailing slashes on either side make no difference: the result is "new/a.pdf", with no doubled
  // slash.
  rename_text_cache_folder(root.path(), "archive/docs/", "new/");
  EXPECT_EQ(keys(), (std::vector<std::string>{"docs", "docs2/c.pdf", "new/a.pdf", "new/sub/b.docx"}));
  // A rename moves only the key. The content file is named by its hash, so the text is found under
  // the new path without being moved.
  EXPECT_EQ(get_cached_text(root.path(), "new/a.pdf"), "text a");

  remove_text_cache_folder(root.path(), "new");
  EXPECT_EQ(keys(), (std::vector<std::string>{"docs", "docs2/c.pdf"}));
  EXPECT_FALSE(fs::exists(text_cache_content_dir(root.path()) / (hash_of('a') + ".txt")));
  EXPECT_TRUE(fs::exists(text_cache_content_dir(root.path()) / (hash_of('c') + ".txt")));
}

TEST_F(TextCache, EntryHooksAndSharedContent) {
  // The first two entries share a content file, so replacing b.pdf's entry must leave the text
  // that a.pdf still names.
  store({{"a.pdf", 'a'}, {"b.pdf", 'a'}, {"c.pdf", 'c'}});
  rename_text_cache_entry(root.path(), "c.pdf", "b.pdf");  // replaces b's entry; its file stays
  EXPECT_EQ(keys(), (std::vector<std::string>{"a.pdf", "b.pdf"}));
  EXPECT_EQ(get_cached_text(root.path(), "b.pdf"), "text c");
  remove_text_cache_entry(root.path(), "a.pdf");
  EXPECT_EQ(get_cached_text(root.path(), "a.pdf"), std::nullopt);
  EXPECT_EQ(get_cached_text(root.path(), "b.pdf"), "text c");
  EXPECT_EQ(get_cached_text(root.path(), "missing.pdf"), std::nullopt);
  // A text hash that is no content name is never used as a file name.
  TextCacheIndex index = load_text_cache_index(root.path());
  // Saving accepts this hash as it is, so the checks below are about the reading and the removing
  // side.
  index.entries["evil.pdf"] = TextCacheEntry{"c", "../../../outside", "t", 0, 0};
  ASSERT_TRUE(save_text_cache_index(root.path(), index).ok());
  testing::write_file(root / "outside.txt", "keep");
  EXPECT_EQ(get_cached_text(root.path(), "evil.pdf"), std::nullopt);
  remove_text_cache_entry(root.path(), "evil.pdf");
  EXPECT_TRUE(fs::exists(root / "outside.txt"));
}

TEST_F(TextCache, SharedContentOutlivesAllButItsLastEntryAndIsCheckedWhenRead) {
  store({{"a.pdf", 'a'}, {"docs/b.pdf", 'a'}, {"docs/c.pdf", 'c'}});
  // The two entries sharing this file go through different hooks: the single removal must leave it
  // for docs/b.pdf, and the folder removal then takes the last entry naming it.
  const fs::path shared = text_cache_content_dir(root.path()) / (hash_of('a') + ".txt");
  remove_text_cache_entry(root.path(), "a.pdf");
  EXPECT_EQ(get_cached_text(root.path(), "docs/b.pdf"), "text a");

  // A content file changed behind the cache's back no longer counts.
  testing::write_file(text_cache_content_dir(root.path()) / (hash_of('c') + ".txt"), "text C");
  // "text C" is as long as "text c", so comparing sizes would not notice the change; only hashing
  // the text again does.
  EXPECT_EQ(get_cached_text(root.path(), "docs/c.pdf"), std::nullopt);

  remove_text_cache_folder(root.path(), "docs");
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace velna
