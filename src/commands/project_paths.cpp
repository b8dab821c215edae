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

bool starts_with_app_prefix(std::string_view name) {
  constexpr std::string_view prefix = ".velna";
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

bool same_file(int fd, const fs::path& path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<fs::path> project_root(AppState& state) {
  auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathSet));
  return fs::path(*root);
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

bool names_app_file(const fs::path& relative) {
  for (const auto& part : relative) {
    if (starts_with_app_prefix(part.native())) return true;
  }
  return false;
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

Result<OpenedProjectFile> open_project_file(AppState& state, std::string_view rel) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_relative_path(rel); !st) return st.failure();
  if (names_app_file(fs::path(rel))) return fail(std::string(kAppFilesRefused));
  const fs::path target = join_project_path(*root, rel);

  // Open first: the file that passes the checks below is the one read. A
  // FIFO or device must not hold the command up at the open.
  UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(fmt::format("Invalid path: {}", os_error_text(errno)));
  auto canonical = canonical_path(target);
  if (!canonical) return fail(fmt::format("Invalid path: {}", canonical.error()));
  auto canonical_root = canonical_path(*root);
  if (!canonical_root) return fail(fmt::format("Invalid root: {}", canonical_root.error()));
  const auto inside = relative_below(*canonical_root, *canonical);
  // A path swapped for a link between the open and the check is refused too.
  if (!inside || !same_file(fd.fd, *canonical)) return fail(std::string(kPathEscapeDetected));
  if (names_app_file(*inside)) return fail(std::string(kAppFilesRefused));
  return OpenedProjectFile{std::move(fd), std::move(*canonical)};
}

}  // namespace velna
