// Recording versions and editing single records.
#include "versions/version_recording.hpp"

#include <gtest/gtest.h>

#include "version_fixture.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::fixed_clock;
using testing::VersionStoreTest;

size_t blob_count(const fs::path& root) { return list_content_hashes(root)->size(); }

TEST_F(VersionStoreTest, EveryCallAddsARecordAndEqualTextsShareABlob) {
  const VersionSource ai = VersionSourceAi{"p-author", "Claude"};
  auto first = create_version(root, "notes/a.md", "one\r\n", local_user_source(), VersionTrigger::SessionEnd,
                              std::nullopt, std::nullopt, fixed_clock("2024-06-20T10:00:00Z"));
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = create_version(root, "notes/a.md", "one\n", ai, VersionTrigger::FileCreated, "d", "p1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->parent_version, std::nullopt);
  EXPECT_EQ(second->parent_version, first->version_id);
  EXPECT_EQ(first->content_hash, second->content_hash);
  EXPECT_EQ(first->timestamp, testing::at("2024-06-20T10:00:00Z"));
  EXPECT_EQ(blob_count(root), 1u);
  EXPECT_EQ(*read_version_content(root, "notes/a.md", first->version_id), "one\n");
  EXPECT_EQ(first->version_id.size(), 7u);
  EXPECT_EQ(first->version_id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto with_before = create_version_with_before(root, "notes/a.md", "one\n", "two\n", ai, "edit", "p2");
  ASSERT_TRUE(with_before.ok());
  EXPECT_EQ(with_before->trigger, VersionTrigger::ProposalAccepted);
  EXPECT_EQ(with_before->before_content_hash, first->content_hash);
  EXPECT_EQ(with_before->proposal_id, "p2");
  EXPECT_EQ(blob_count(root), 2u);

  const auto index = *load_version_index(root, "notes/a.md");
  ASSERT_EQ(index.versions.size(), 3u);
  EXPECT_EQ(index.versions[0], *with_before);
  EXPECT_EQ(index.versions[2], *first);
}

TEST_F(VersionStoreTest, AnIdAlreadyInTheHistoryIsDrawnAgain) {
  std::vector<FileVersion> versions{testing::version_at("1111111", "2024-01-01T00:00:00Z"),
                                    testing::version_at("2222222", "2024-01-01T00:00:00Z")};
  std::vector<std::string> draws = {"1111111", "2222222", "1111111", "3333333"};
  size_t next = 0;
  EXPECT_EQ(unused_version_id(versions, [&] { return draws[next++]; }), "3333333");
  EXPECT_EQ(next, 4u);
}

TEST_F(VersionStoreTest, EditingAndDeletingRecords) {
  FileVersionIndex index;
  index.versions = {testing::version_at("dup0001", "2024-01-03T00:00:00Z"),
                    testing::version_at("keep001", "2024-01-02T00:00:00Z"),
                    testing::version_at("dup0001", "2024-01-01T00:00:00Z")};
  index.versions[2].description = "old";
  ASSERT_TRUE(save_version_index(root, "a.md", index).ok());
  const fs::path file = data / "versions/a.md/index.json";

  auto described = set_version_description(root, "a.md", "dup0001", "newer only");
  ASSERT_TRUE(described.ok());
  EXPECT_EQ(described->timestamp, testing::at("2024-01-03T00:00:00Z"));
  EXPECT_EQ(load_version_index(root, "a.md")->versions[2].description, "old");
  EXPECT_EQ(set_version_description(root, "a.md", "dup0001", std::nullopt)->description, std::nullopt);
  EXPECT_EQ(set_version_description(root, "a.md", "missing", "x").error(), "Version not found: missing");
  EXPECT_EQ(read_version_content(root, "a.md", "missing").error(), "Version not found: missing");
  EXPECT_EQ(read_version_content(root, "a.md", "keep001").error(), "Content not found for hash: " + std::string(64, 'a'));

  const std::string before = testing::read_file(file);
  EXPECT_EQ(*delete_version(root, "a.md", "missing"), false);
  EXPECT_EQ(testing::read_file(file), before);
  EXPECT_EQ(*delete_version(root, "a.md", "dup0001"), true);
  const auto left = load_version_index(root, "a.md")->versions;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].version_id, "keep001");
}

}  // namespace
}  // namespace velna
