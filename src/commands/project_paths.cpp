#include "commands/project_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/error_text.hpp"
#include "platform/fs_paths.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The climb counter over "/"-separated components: the answer of the first
// refusal, or none.
std::optional<std::string_view> lexical_refusal(std::string_view rel, bool dots_anywhere) {
  if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return kAbsolutePathsNotAllowed;
  long depth = 0;
  bool dot_dot_component = false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    if (part == "..") {
      dot_dot_component = true;
      if (--depth < 0) return kPathEscapesRoot;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  if (rel.find('\0') != std::string_view::npos) return kInvalidPathCharacters;
  if (dots_anywhere ? rel.find("..") != std::string_view::npos : dot_dot_component) return kInvalidPathCharacters;
  return std::nullopt;
}

}  // namespace

Result<fs::path> project_root(AppState& state) {
  auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathSet));
  return fs::path(*root);
}

Result<ProjectDir> open_project(AppState& state) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()), dir.error_code());
  return dir;
}

Status check_relative_path(std::string_view rel) {
  if (const auto refusal = lexical_refusal(rel, true)) return fail(std::string(*refusal));
  return {};
}

Status check_structural_path(std::string_view rel) {
  if (const auto refusal = lexical_refusal(rel, false)) return fail(std::string(*refusal));
  return {};
}

namespace {

bool has_dot_component(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == ".") return true;
    start = end + 1;
  }
  return false;
}

Status names_a_file_refusal(std::string_view rel) {
  return fail(fmt::format("Invalid path: '{}' names a file, not a folder", rel));
}

}  // namespace

Status check_item_spelling(std::string_view rel, bool names_folder) {
  if (has_dot_component(rel)) return fail(std::string(kDotPartRefused));
  if (!names_folder && rel.ends_with('/')) return names_a_file_refusal(rel);
  return {};
}

Status check_file_ending(std::string_view rel) {
  if (rel.ends_with('/') || rel.ends_with("/.")) return names_a_file_refusal(rel);
  return {};
}

fs::path join_project_path(const fs::path& root, std::string_view rel) {
  fs::path out = root;
  for (const auto& part : fs::path(rel)) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path trimmed;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") trimmed /= part;
  }
  if (!trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail(os_error_text(errno));
  return fs::path(real.get());
}

std::optional<fs::path> relative_below(const fs::path& root, const fs::path& path) {
  if (!has_path_prefix(root, path)) return std::nullopt;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty() && std::next(r) == root.end()) break;
    ++p;
  }
  fs::path rel;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rel /= *p;
  }
  return rel;
}

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  decode_utf8_lossy(bytes, out);
  return out;
}

std::string_view name_as_text(std::string_view raw, std::string& buffer) {
  if (is_valid_utf8(raw)) return raw;
  buffer.clear();
  decode_utf8_lossy(raw, buffer);
  return buffer;
}

Result<fs::path> resolve_project_location(const fs::path& root, std::string_view rel) {
  auto canonical_root = canonical_path(root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  fs::path existing = join_project_path(root, rel);
  fs::path missing;
  auto resolved = canonical_path(existing);
  while (!resolved) {
    const auto up = parent_of(existing);
    if (!up) return fail(std::string(kPathEscapeDetected));
    missing = missing.empty() ? existing.filename() : existing.filename() / missing;
    existing = *up;
    resolved = canonical_path(existing);
  }
  const fs::path location = missing.empty() ? *resolved : *resolved / missing;
  const auto inside = relative_below(*canonical_root, location);
  if (!inside) return fail(std::string(kPathEscapeDetected));
  if (names_app_file(*inside)) return fail(std::string(kAppFilesRefused));
  return location;
}

// Hard links are not refused. A hard link is one more name of the same file,
// as much a part of the project as any other name: it cannot cross file
// systems, only someone who may already read and write the file can make
// one (fs.protected_hardlinks), and writing through our names replaces the
// name whole (temp file and rename), so the other name's file never
// changes. Refusing files with more than one name would instead refuse
// projects kept with hard-link tools (backup snapshots, deduplication).
Result<OpenedProjectFile> open_project_file(AppState& state, std::string_view rel) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_relative_path(rel); !st) return st.failure();
  if (names_app_file(fs::path(rel))) return fail(std::string(kAppFilesRefused));
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  // Opened beneath the root: the file that passes is the one read, whatever
  // changes on its path meanwhile.
  auto opened = open_document(*dir, rel);
  if (!opened) {
    if (opened.error_code() == EXDEV) return fail(std::string(kPathEscapeDetected));
    if (opened.error_code() == EACCES && opened.error() == kAppFilesRefused) return opened.failure();
    return fail(fmt::format("Invalid path: {}", opened.error()));
  }
  return OpenedProjectFile{std::move(opened->fd), shown_path(*dir, opened->path)};
}

}  // namespace velna
