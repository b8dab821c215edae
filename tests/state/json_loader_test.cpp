// Loading optional stores: unreadable files stay, corrupt ones are kept as a
// timestamped copy and removed only when that copy is complete.
#include "state/json_loader.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

#include "child_process.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Runs the JSON store loader on files in temporary folders and checks the returned value, the
// warnings on standard error and what is left on disk. Each test prepares a store, starts
// capturing standard error, loads through load_feed, then takes the capture before checking it.
// The small record here has a list and a number, enough for a wrong shape and a missing member to
// count as corrupt. Backups are found by their name prefix beside the store.
struct Feed {
  std::vector<std::string> events;
  std::uint32_t version = 0;
};
constexpr auto json_desc(json::Type<Feed>) {
  return json::record<Feed>("Feed", json::field("events", &Feed::events), json::field("version", &Feed::version));
}

// The loader on a file of a folder opened as the project.
std::optional<Feed> load_feed(const fs::path& file, std::string_view display_name) {
  auto dir = open_project_dir(file.parent_path());
  // A folder that cannot be opened gives the same empty result as a failed load, so tests
  // expecting failure also check the warning text to know the loader ran.
  if (!dir) return std::nullopt;
  return load_json_or_default<Feed>(*dir, file.filename().native(), display_name);
}

std::vector<fs::path> backups_of(const fs::path& file) {
  std::vector<fs::path> found;
  // The prefix starts with the whole file name, so "activity.json.corrupt.100" matches while
  // "activity.json" itself does not.
  const std::string prefix = file.filename().string() + ".corrupt.";
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path());
  }
  return found;
}

TEST(LoadJsonOrDefault, ReadsAValidStoreSilently) {
  TempDir dir;
  const fs::path f = dir.write("activity.json", "{\n  \"events\": [\"a\", \"b\"],\n  \"version\": 2\n}\n");
  ::testing::internal::CaptureStderr();
  const auto feed = load_feed(f, "activity feed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->events, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(feed->version, 2u);
}

TEST(LoadJsonOrDefault, CorruptStoreIsBackedUpThenRemoved) {
  // Each text is valid UTF-8, so the loader gets past reading and fails at parsing; bytes that are
  // not UTF-8 take the other path, without a backup.
  const std::vector<std::string> corrupt = {
      "[",                                              // truncated
      "",                                               // empty
      "{\"events\": [], \"version\": 1} {}",            // a second value
      "\xEF\xBB\xBF{\"events\": [], \"version\": 1}",   // byte-order mark: valid UTF-8, not JSON
      "{\"events\": 5, \"version\": 1}",                // wrong shape
      "{\"events\": []}",                               // missing member
      "{\"events\": [\"a\", \"b\"], \"version\": 1",    // cut off before the end
      std::string(100000, '[') + std::string(100000, ']'),  // nested past the reader's limit
  };
  for (const std::string& text : corrupt) {
    TempDir dir;
    const fs::path f = dir.write("activity.json", text);
    // Parsing the same text directly gives the reason the warning must carry. Every entry above
    // has to fail to parse, since the error is taken without a check.
    const std::string json_error = json::from_text<Feed>(text).error();
    const auto before = std::time(nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_feed(f, "activity feed"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              fmt::format("Warning: Corrupt activity feed at {} ({}). Backing up and starting fresh.\n", f.string(),
                          json_error));
    EXPECT_FALSE(fs::exists(f)) << text.substr(0, 40);
    const auto backups = backups_of(f);
    ASSERT_EQ(backups.size(), 1u);
    // Cutting the 22 characters of "activity.json.corrupt." leaves the stamp in seconds. It must
    // lie between the clock readings before and after the load, both included, as all three often
    // fall in the same second.
    const long long stamp = std::stoll(backups[0].filename().string().substr(std::string("activity.json.corrupt.").size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, std::time(nullptr));
    EXPECT_EQ(read_file(backups[0]), text);
  }
}

TEST(LoadJsonOrDefault, UnreadableFileStaysWithoutBackup) {
  struct Case {
    std::string bytes;  // empty: the path is a folder
    std::string reason;
  };
  // In the second text only the encoding is wrong: 0xE9 opens a three-byte sequence but a quote
  // follows. The JSON around it has the right shape.
  const std::vector<Case> cases = {
      {"\xFF\xFE", "stream did not contain valid UTF-8"},
      {"{\"events\": [\"caf\xE9\"], \"version\": 1}", "stream did not contain valid UTF-8"},
      {"", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path f = c.bytes.empty() ? dir.mkdir("graph_index.json") : dir.write("graph_index.json", c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load_feed(f, "graph index"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: Failed to read graph index: " + c.reason + "\n");
    EXPECT_TRUE(fs::exists(f));
    if (!c.bytes.empty()) {
      EXPECT_EQ(read_file(f), c.bytes);
    }
    EXPECT_TRUE(backups_of(f).empty());
  }
}

TEST(LoadJsonOrDefault, FailedBackupKeepsTheOriginal) {
  TempDir dir;
  const fs::path f = dir.write("named_versions.json", "{broken");
  // Every name the backup can take in the next seconds is already a folder.
  const auto now = std::time(nullptr);
  // With now at 100, the names ending in 100 to 104 are taken, so the load has to choose its stamp
  // within that window to collide.
  for (int i = 0; i < 5; ++i) fs::create_directory(fmt::format("{}.corrupt.{}", f.string(), now + i));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_feed(f, "named versions"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Backing up and starting fresh.\nWarning: Failed to back up corrupt file: File exists (os error 17)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(f), "{broken");
}

TEST(LoadJsonOrDefault, BackupCutShortByAFullDiskKeepsTheOriginal) {
  TempDir dir;
  // 12 + 5000 + 4 = 5016 bytes, well past the 2000-byte limit, and written before the limit
  // applies.
  const std::string text = "{\"events\": [" + std::string(5000, ' ') + "oops";
  const fs::path f = dir.write("activity.json", text);
  // The child may write files of at most 2000 bytes (its standard error, a
  // captured file, included), so the copy fails part way.
  ::testing::internal::CaptureStderr();
  // The limits are lowered in a child so this process keeps its own. SIGXFSZ would end the child
  // by default; ignored, the oversized write fails with an error the loader can report. Exit codes
  // 2 and 3 tell a limit that was not set from a load that returned a value.
  testing::ChildProcess child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{2000, 2000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    if (load_feed(f, "activity feed")) return 3;
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: Failed to back up corrupt file: File too large (os error 27)"), std::string::npos)
      << err;
  EXPECT_EQ(read_file(f), text);
  EXPECT_TRUE(backups_of(f).empty());  // no partial copy is left
}

TEST(LoadJsonOrDefault, ReadOnlyFolderKeepsTheOriginal) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into read-only folders";
  TempDir dir;
  const fs::path sub = dir.mkdir("ro");
  const fs::path f = dir.write("ro/index.json", "[");
  // Done after the store is written. Read and search permission still let the loader open it, but
  // no backup can be created in the folder.
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_feed(f, "semantic index"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: Failed to back up corrupt file: Permission denied (os error 13)"), std::string::npos);
  EXPECT_EQ(read_file(f), "[");
}

}  // namespace
}  // namespace velna
