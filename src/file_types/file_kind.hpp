#pragma once
// The kind of a project file, decided from its path text alone (the file is
// never opened). Markdown and text are editable; every kind but other is
// viewable.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace velna {

enum class FileKind { Markdown, Text, Pdf, Image, Docx, Other };

struct FileKindRow {
  std::span<const std::string_view> extensions;  // lowercase, without the dot
  FileKind kind;
  bool editable;
};

namespace file_kind_extensions {
inline constexpr std::string_view markdown[] = {"md", "markdown"};
inline constexpr std::string_view text[] = {"txt"};
inline constexpr std::string_view pdf[] = {"pdf"};
inline constexpr std::string_view image[] = {"jpg", "jpeg", "png", "gif", "webp"};
inline constexpr std::string_view docx[] = {"docx"};
}  // namespace file_kind_extensions

// The kinds recognised by extension.
inline constexpr std::array<FileKindRow, 5> FILE_KIND_TABLE = {{
    {file_kind_extensions::markdown, FileKind::Markdown, true},
    {file_kind_extensions::text, FileKind::Text, true},
    {file_kind_extensions::pdf, FileKind::Pdf, false},
    {file_kind_extensions::image, FileKind::Image, false},
    {file_kind_extensions::docx, FileKind::Docx, false},
}};

// Extension to row of FILE_KIND_TABLE, built on first use.
const std::unordered_map<std::string_view, size_t>& EXTENSION_KINDS();
// Extensions of files that are binary and of kind other, built on first use.
const std::unordered_set<std::string_view>& BINARY_EXTENSIONS();

// Every extension that is neither in FILE_KIND_TABLE nor binary counts as
// text, and so does a path without any ".".
FileKind file_kind_for_path(std::string_view path);
bool is_editable_path(std::string_view path);
inline bool is_viewable_kind(FileKind kind) { return kind != FileKind::Other; }

// "markdown", "text", "pdf", "image", "docx" or "other".
std::string_view file_kind_name(FileKind kind);

}  // namespace velna
