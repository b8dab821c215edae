// File kinds from the path text alone.
#include "file_types/file_kind.hpp"

#include <gtest/gtest.h>

namespace velna {
namespace {

TEST(FileKind, KindForPath) {
  // Only the last extension of the last path part counts: the dot in drafts.old/README belongs to
  // the folder. A name that is all extension still counts, so .md is Markdown.
  const std::vector<std::pair<std::string, FileKind>> cases = {
      {"notes.md", FileKind::Markdown},
      {"notes.MD", FileKind::Markdown},
      {"Notes.Markdown", FileKind::Markdown},
      {".md", FileKind::Markdown},
      {"/full/path/to/a.markdown", FileKind::Markdown},
      {"a.txt", FileKind::Text},
      {"README", FileKind::Text},
      {"trailing.", FileKind::Text},
      {"data.xyz", FileKind::Text},
      {".gitignore", FileKind::Text},
      {"drafts.old/README", FileKind::Text},
      {"drafts.old/a.md", FileKind::Markdown},
      {"report.PDF", FileKind::Pdf},
      {"photo.JPG", FileKind::Image},
      {"a.jpeg", FileKind::Image},
      {"a.gif", FileKind::Image},
      {"a.webp", FileKind::Image},
      {"a.png", FileKind::Image},
      {"letter.docx", FileKind::Docx},
      {"archive.TAR.GZ", FileKind::Other},
      {"setup.EXE", FileKind::Other},
      {"logo.svg", FileKind::Other},
      {"scan.tiff", FileKind::Other},
      {"icon.ico", FileKind::Other},
      {"font.woff2", FileKind::Other},
      {"caf\xC3\xA9.MD", FileKind::Markdown},
      {"x.\xC3\x89XE", FileKind::Text},  // only A to Z are lowered
      {"", FileKind::Text},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(file_kind_for_path(path), kind) << path;
}

TEST(FileKind, EditableAndViewable) {
  for (const char* p : {"a.md", "a.txt", "a.csv", "Makefile", "B.MARKDOWN"}) EXPECT_TRUE(is_editable_path(p)) << p;
  for (const char* p : {"a.pdf", "a.PNG", "a.docx", "a.zip", "a.svg"}) EXPECT_FALSE(is_editable_path(p)) << p;
  EXPECT_TRUE(is_viewable_kind(file_kind_for_path("a.png")));
  EXPECT_FALSE(is_viewable_kind(file_kind_for_path("a.zip")));
}

TEST(FileKind, NamesAndTables) {
  const std::vector<std::pair<FileKind, std::string>> names = {
      {FileKind::Markdown, "markdown"}, {FileKind::Text, "text"},   {FileKind::Pdf, "pdf"},
      {FileKind::Image, "image"},       {FileKind::Docx, "docx"},   {FileKind::Other, "other"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(file_kind_name(kind), name);
  // The sizes are pinned, so adding or removing an extension means changing the number here too.
  EXPECT_EQ(EXTENSION_KINDS().size(), 10u);
  EXPECT_EQ(BINARY_EXTENSIONS().size(), 47u);
  // The tables must not share an extension, or its kind would depend on which one is looked up
  // first.
  for (const auto& [ext, row] : EXTENSION_KINDS()) EXPECT_FALSE(BINARY_EXTENSIONS().contains(ext)) << ext;
}

}  // namespace
}  // namespace velna
