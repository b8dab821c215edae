// The text the graph and the semantic index take of a document: opened
// beneath the root, never through a link out, never waiting on a FIFO.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "state/documents.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(IndexableDocument, WhatIsReadAndWhatIsNot) {
  TempDir root, outside;
  outside.write("secret.md", "outside words");
  root.write("note.md", "# Note\nplain");
  root.write("latin.md", "caf\xE9");
  root.write("utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  root.write("zeros.txt", std::string(64, '\0'));
  root.write("sub/inner.md", "inner");
  fs::create_symlink(outside / "secret.md", root / "out.md");
  fs::create_directory_symlink(outside.path(), root / "away");
  fs::create_symlink("sub/inner.md", root / "alias.md");
  root.mkdir(".velna.nosync");
  root.write(".velna.nosync/store.md", "ours");
  fs::create_symlink(".velna.nosync/store.md", root / "into_data.md");
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  auto dir = open_project_dir(root.path());
  ASSERT_TRUE(dir.ok());

  const std::vector<std::tuple<std::string, FileKind, std::optional<std::string>>> cases = {
      {"note.md", FileKind::Markdown, "# Note\nplain"},
      {"latin.md", FileKind::Markdown, std::nullopt},  // Markdown must be UTF-8
      {"utf16.txt", FileKind::Text, "hi"},
      {"zeros.txt", FileKind::Text, std::nullopt},  // binary
      {"alias.md", FileKind::Markdown, "inner"},    // a link inside is followed
      {"out.md", FileKind::Markdown, std::nullopt},
      {"away/secret.md", FileKind::Markdown, std::nullopt},
      {"into_data.md", FileKind::Markdown, std::nullopt},
      {"pipe.md", FileKind::Markdown, std::nullopt},  // answered at once, not waited on
      {"missing.md", FileKind::Markdown, std::nullopt},
      {"note.md", FileKind::Pdf, std::nullopt},  // other kinds come from the text cache
  };
  for (const auto& [rel, kind, expected] : cases) {
    EXPECT_EQ(read_indexable_document(*dir, rel, kind), expected) << rel;
  }
}

}  // namespace
}  // namespace velna
