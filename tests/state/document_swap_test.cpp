// Replacing a document only while it is the file that was read: whatever
// another program did in between (a rename over it, a write in place, a
// removal, a new file where none was) is left as it is, and no temp file
// stays behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "state/document_swap.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(DocumentSwap, WritesOnlyOverTheFileThatWasRead) {
  struct Case {
    const char* what;
    bool read_a_file;                               // false: the writer found nothing there
    std::function<void(const fs::path&)> between;   // what another program does after the read
    Swapped expected;
    std::optional<std::string> after;               // the note's bytes then; none: no note
  };
  const auto rename_over = [](const fs::path& note) {
    testing::write_file(note.parent_path() / ".sync-temp", "outside");
    fs::rename(note.parent_path() / ".sync-temp", note);
  };
  const std::vector<Case> cases = {
      {"nothing came", true, [](const fs::path&) {}, Swapped::Written, "mine"},
      {"renamed over", true, rename_over, Swapped::Changed, "outside"},
      {"written in place", true, [](const fs::path& note) { testing::write_file(note, "in place"); },
       Swapped::Changed, "in place"},
      {"same size in place", true, [](const fs::path& note) { testing::write_file(note, "reaD"); }, Swapped::Changed,
       "reaD"},
      {"removed", true, [](const fs::path& note) { fs::remove(note); }, Swapped::Gone, std::nullopt},
      {"created where none was", false, [](const fs::path& note) { testing::write_file(note, "outside"); },
       Swapped::Gone, "outside"},
      {"still nothing", false, [](const fs::path&) {}, Swapped::Written, "mine"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path note = dir / "n.md";
    if (c.read_a_file) {
      testing::write_file(note, "read");
      ::chmod(note.c_str(), 0640);
    }
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto base = read_document_base_at(folder.fd, "n.md");
    ASSERT_TRUE(base.ok()) << c.what;
    ASSERT_EQ(base->present, c.read_a_file) << c.what;
    c.between(note);
    auto swapped = replace_document_if_unchanged(folder.fd, "n.md", "mine", *base);
    ASSERT_TRUE(swapped.ok()) << c.what << ": " << swapped.error();
    EXPECT_EQ(*swapped, c.expected) << c.what;
    if (c.after) {
      EXPECT_EQ(read_file(note), *c.after) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(note)) << c.what;
    }
    if (c.expected == Swapped::Written && c.read_a_file) {
      EXPECT_EQ(fs::status(note).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
          << c.what;
    }
    // Only the note (or another program's temp file, which is not ours to
    // remove) is in the folder.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_TRUE(e.path().filename() == "n.md" || e.path().filename() == ".sync-temp") << c.what << ": " << e.path();
    }
  }
}

TEST(DocumentSwap, WhatIsNotARegularFileIsNoBase) {
  TempDir dir;
  fs::create_directory(dir / "folder.md");
  fs::create_symlink(dir / "elsewhere.md", dir / "link.md");
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"folder.md", "link.md"}) {
    auto base = read_document_base_at(folder.fd, name);
    ASSERT_FALSE(base.ok()) << name;
    EXPECT_EQ(base.error(), "not a regular file") << name;
  }
}

}  // namespace
}  // namespace velna
