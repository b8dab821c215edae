// Reading and replacing the project's documents beneath the project root.
#include "state/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "encoding/text_file.hpp"
#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/file_read.hpp"

namespace velna {
namespace {

// Opens, reads and replaces project documents while refusing Velna's own files. Opening for
// reading and finding a write target both test the given path first, then the path it resolved to.
// Reads go through open_document, and the indexable ones add checks of kind, file type and
// encoding. Writing resolves the target's folder and final name, then replaces that entry through
// a temp file.
bool starts_with_app_prefix(std::string_view name) {
  constexpr std::string_view prefix = ".velna";
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    // Only ASCII capitals are folded: 'V' is 86, and adding 32 gives 118, 'v'. Just the beginning
    // is compared, so ".Velna-old" matches too.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

Failure app_files_refused() { return fail(std::string(kAppFilesRefused), EACCES); }

}  // namespace

bool names_app_file(std::string_view rel) {
  size_t start = 0;
  // For "a/.velna/x" the components tried are "a" (0 to 1), then ".velna" (2 to 8), which matches.
  // The last component sets end to the size, so start passes it and the loop stops.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (starts_with_app_prefix(rel.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool names_app_file(const std::filesystem::path& relative) {
  for (const auto& part : relative) {
    if (starts_with_app_prefix(part.native())) return true;
  }
  return false;
}

Result<Opened> open_document(const ProjectDir& dir, std::string_view rel) {
  if (names_app_file(rel)) return app_files_refused();
  auto opened = open_file(dir, rel, Links::Inside);
  if (!opened) return opened;
  // A link named notes.md can lead to a file under .velna, which the first test cannot see, so the
  // path found is tested before the descriptor is handed out.
  if (names_app_file(opened->path)) return app_files_refused();
  return opened;
}

Result<std::string> read_document(const ProjectDir& dir, std::string_view rel) {
  auto opened = open_document(dir, rel);
  if (!opened) return opened.failure();
  return read_all_from(opened->fd.fd);
}

std::optional<std::string> read_indexable_document(const ProjectDir& dir, std::string_view rel, FileKind kind) {
  std::string text;
  if (!read_indexable_document(dir, rel, kind, text)) return std::nullopt;
  return text;
}

bool read_indexable_document(const ProjectDir& dir, std::string_view rel, FileKind kind, std::string& text) {
  if (kind != FileKind::Markdown && kind != FileKind::Text) return false;
  auto opened = open_document(dir, rel);
  if (!opened) return false;
  // A FIFO or device named like a document is no document.
  struct stat st{};
  if (::fstat(opened->fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!read_all_into(opened->fd.fd, text)) return false;
  if (kind == FileKind::Markdown) return is_valid_utf8(text);
  if (looks_binary(std::string_view(text).substr(0, kBinarySniffBytes))) return false;
  // `text` is given up here, so after a false return its content must not be used.
  auto decoded = decode_text_bytes(std::move(text), shown_path(dir, opened->path).native());
  if (!decoded) return false;
  text = std::move(*decoded);
  return true;
}

bool document_exists(const ProjectDir& dir, std::string_view rel) {
  auto st = stat_entry(dir, rel, Links::Inside, true);
  return st || st.error_code() != ENOENT;
}

Result<Parent> open_document_target(const ProjectDir& dir, std::string_view rel) {
  if (names_app_file(rel)) return app_files_refused();
  auto parent = open_parent_of_target(dir, rel, Links::Inside);
  if (!parent) return parent;
  if (names_app_file(parent->path)) return app_files_refused();
  return parent;
}

// Nothing here compares the entry with an earlier read, so a change made since then is
// overwritten; replace_document_if_unchanged is the checked counterpart.
Status replace_document_at(int dir_fd, const std::string& name, std::string_view content, FlushGroup* later) {
  struct stat st{};
  std::optional<mode_t> keep_mode;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A link that appeared after the target was found is replaced by the
    // document, never written through.
    if (S_ISDIR(st.st_mode)) return fail(fmt::format("Failed to open file for writing: {}", os_error_text(EISDIR)), EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return fail("Failed to open file for writing: not a regular file");
    }
    // A link's own mode bits do not describe a document, so none are passed on for it.
    if (S_ISREG(st.st_mode)) keep_mode = st.st_mode;
  }
  auto temp = create_temp_beside(dir_fd, name, keep_mode, TempStyle::Document);
  if (!temp) return fail(fmt::format("Failed to open file for writing: {}", temp.error()), temp.error_code());
  if (auto written = replace_with(*temp, content, nullptr, later); !written) {
    return fail(fmt::format("Failed to write file: {}", written.error()), written.error_code());
  }
  return {};
}

Status write_document(const ProjectDir& dir, std::string_view rel, std::string_view content, FlushGroup* later) {
  // The target is the file a link finally names, so the new file lands there and the link at `rel`
  // remains.
  auto target = open_document_target(dir, rel);
  if (!target) return target.failure();
  return replace_document_at(target->dir.fd, target->name, content, later);
}

}  // namespace velna
