/*
 * Sorts paths into file kinds by extension alone, without opening the file, and decides from the
 * kind whether a path can be edited. The extension is looked up in an index over FILE_KIND_TABLE,
 * then in a set of binary extensions, and whatever neither knows counts as text. Both lookup
 * containers are built on first use and then shared unchanged.
 */
#include "file_types/file_kind.hpp"

#include <optional>

namespace velna {
namespace {

// The text after the last "." anywhere in the path (folder separators are
// not considered); none when there is no ".".
std::optional<std::string_view> extension_candidate(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return path.substr(dot + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, so UTF-8 sequences survive: "PNG" becomes "png".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Row 0 is a valid result, so callers test whether there is a value, not the number.
std::optional<size_t> table_row(std::string_view extension) {
  const auto& kinds = EXTENSION_KINDS();
  const auto it = kinds.find(extension);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

}  // namespace

const std::unordered_map<std::string_view, size_t>& EXTENSION_KINDS() {
  static const auto map = [] {
    std::unordered_map<std::string_view, size_t> m;
    for (size_t row = 0; row < FILE_KIND_TABLE.size(); ++row) {
      // emplace keeps the first entry, so an extension listed in two rows belongs to the earlier
      // one. The keys only view the table's text.
      for (const std::string_view ext : FILE_KIND_TABLE[row].extensions) m.emplace(ext, row);
    }
    return m;
  }();
  return map;
}

const std::unordered_set<std::string_view>& BINARY_EXTENSIONS() {
  static const auto set = [] {
    std::unordered_set<std::string_view> s;
    s.reserve(47);
    for (const std::string_view ext :
         {"exe",  "dll",  "so",     "dylib", "o",    "a",   "lib",  "bin",   "dat",    "zip", "tar", "gz",
          "bz2",  "xz",   "7z",     "rar",   "iso",  "dmg", "woff", "woff2", "ttf",    "otf", "eot", "class",
          "pyc",  "wasm", "sqlite", "db",    "mp3",  "mp4", "avi",  "mov",   "flac",   "wav", "ogg", "mkv",
          "ico",  "psd",  "ai",     "sketch", "fig", "tif", "tiff", "bmp",   "heic",   "heif", "svg"}) {
      s.insert(ext);
    }
    return s;
  }();
  return set;
}

FileKind file_kind_for_path(std::string_view path) {
  const auto candidate = extension_candidate(path);
  if (!candidate) return FileKind::Text;
  // The spelling as given is tried first, which saves building a lowered copy when it matches.
  if (const auto row = table_row(*candidate)) return FILE_KIND_TABLE[*row].kind;
  const std::string lower = ascii_lower(*candidate);
  if (const auto row = table_row(lower)) return FILE_KIND_TABLE[*row].kind;
  // Reached only when the table has no match, so the table wins for an extension found in both.
  // The set holds lower-case entries and needs the lowered form.
  if (BINARY_EXTENSIONS().contains(lower)) return FileKind::Other;
  return FileKind::Text;
}

bool is_editable_path(std::string_view path) {
  switch (file_kind_for_path(path)) {
    case FileKind::Markdown:
    case FileKind::Text:
      return true;
    case FileKind::Other:
      return false;
    case FileKind::Pdf:
    case FileKind::Image:
    case FileKind::Docx:
      break;
  }
  // For these kinds the table row's own flag decides, so extensions of one kind can differ.
  const auto candidate = extension_candidate(path);
  if (!candidate) return false;
  const auto row = table_row(ascii_lower(*candidate));
  return row && FILE_KIND_TABLE[*row].editable;
}

std::string_view file_kind_name(FileKind kind) {
  switch (kind) {
    case FileKind::Markdown: return "markdown";
    case FileKind::Text: return "text";
    case FileKind::Pdf: return "pdf";
    case FileKind::Image: return "image";
    case FileKind::Docx: return "docx";
    case FileKind::Other: return "other";
  }
  return "other";
}

}  // namespace velna
