// Copying files and folders from anywhere into a folder of the project.
// Nothing is ever overwritten: a taken name gets a numbered variant.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "commands/project_file_bodies.hpp"
#include "commands/project_paths.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "state/walkers.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxNumberedName = 999;

// Whether anything at all is at the name in the folder, a link whose target
// is missing included: such a name is not free.
bool taken(int folder, const std::string& name) {
  struct stat st{};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The last component of a path text; none for a root or a "..".
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    last = part.native();
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};

// "report.md" → report + md; "notes" and ".bashrc" are all stem; "memo." has
// an empty extension.
NameParts split_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string numbered_file_name(const NameParts& parts, int n) {
  if (!parts.extension || parts.extension->empty()) return fmt::format("{} ({})", parts.stem, n);
  return fmt::format("{} ({}).{}", parts.stem, n, *parts.extension);
}

Status copy_bytes(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    if (const int err = write_all(to, std::string_view(buffer, static_cast<size_t>(n))); err != 0) {
      return fail(os_error_text(err));
    }
  }
}

// Copies into a new file created exclusively (never through a link, never
// over a file). Answers false without an error when the name was taken
// meanwhile, so the caller tries the next name.
Result<bool> copy_to_new_file(int source_fd, mode_t mode, int folder, const std::string& name) {
  UniqueFd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!out.valid()) {
    if (errno == EEXIST) return false;
    return fail(os_error_text(errno));
  }
  if (::lseek(source_fd, 0, SEEK_SET) != 0) return fail(os_error_text(errno));
  if (auto st = copy_bytes(source_fd, out.fd); !st) {
    out.reset();
    ::unlinkat(folder, name.c_str(), 0);
    return st.failure();
  }
  return true;
}

Status collect_into(const fs::path& folder, std::vector<fs::path>& files, WalkTrail& trail) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return fail(fmt::format("Failed to read directory: {}", os_error_text(errno)));
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.front() == '.') continue;
    names.emplace_back(name);
  }
  dir.reset();
  for (const auto& name : names) {
    const fs::path full = folder / name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A loop, or a folder already collected through another link, is not
      // entered again.
      if (enter_folder(trail, full, is_symlink_entry(full)) != FolderVisit::Enter) continue;
      auto collected = collect_into(full, files, trail);
      leave_folder(trail);
      if (!collected) return collected;
    } else {
      files.push_back(full);
    }
  }
  return {};
}

}  // namespace

Result<std::string> copy_with_unique_name(const fs::path& source, const ImportFolder& dest) {
  const auto name = last_component(source);
  if (!name) return fail("Invalid source file name");
  // A FIFO or device must not hold the import up.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) return fail(fmt::format("Failed to copy file: {}", os_error_text(errno)));
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return fail(fmt::format("Failed to copy file: {}", os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail("Failed to copy file: not a regular file");

  if (dest.unusable != 0) return fail(fmt::format("Failed to copy file: {}", os_error_text(dest.unusable)));
  const NameParts parts = split_name(*name);
  for (int n = 0; n <= kMaxNumberedName; ++n) {
    const std::string target = n == 0 ? *name : numbered_file_name(parts, n);
    if (taken(dest.fd.fd, target)) continue;
    auto copied = copy_to_new_file(in.fd, st.st_mode, dest.fd.fd, target);
    if (!copied) return fail(fmt::format("Failed to copy file: {}", copied.error()));
    if (*copied) return path_text(dest.shown / target);
  }
  return fail("Too many duplicate files");
}

Status collect_files_for_import(const fs::path& folder, std::vector<fs::path>& files) {
  // The sources lie outside any project: links may lead anywhere.
  WalkTrail trail = start_walk_trail(folder, std::nullopt);
  return collect_into(folder, files, trail);
}

namespace {

// The folder below `base` (a relative path of folders, made when missing
// and opened without following a link): the folders a source folder's
// files go into.
Result<ImportFolder> folder_below(const ImportFolder& base, const fs::path& rel) {
  ImportFolder out{UniqueFd(::fcntl(base.fd.fd, F_DUPFD_CLOEXEC, 0)), base.shown, 0};
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    const std::string name = part.native();
    if (::mkdirat(out.fd.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    UniqueFd next(::openat(out.fd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(os_error_text(errno));
    out.fd = std::move(next);
    out.shown /= part;
  }
  return out;
}

void import_folder(const std::string& source, const ImportFolder& dest, ImportResult& result) {
  const auto name = last_component(fs::path(source));
  if (!name) return result.errors.push_back({source, "Invalid folder name"});
  std::optional<std::string> folder_name;
  for (int n = 0; n <= kMaxNumberedName && !folder_name; ++n) {
    std::string candidate = n == 0 ? *name : fmt::format("{} ({})", *name, n);
    if (!taken(dest.fd.fd, candidate)) folder_name = std::move(candidate);
  }
  if (!folder_name) return result.errors.push_back({source, "Too many duplicate folders"});
  if (dest.unusable != 0) {
    return result.errors.push_back({source, fmt::format("Failed to create directory: {}", os_error_text(dest.unusable))});
  }
  if (::mkdirat(dest.fd.fd, folder_name->c_str(), 0777) != 0) {
    return result.errors.push_back({source, fmt::format("Failed to create directory: {}", os_error_text(errno))});
  }
  UniqueFd made(::openat(dest.fd.fd, folder_name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) {
    return result.errors.push_back({source, fmt::format("Failed to create directory: {}", os_error_text(errno))});
  }
  const ImportFolder folder{std::move(made), dest.shown / *folder_name, 0};
  std::vector<fs::path> files;
  if (auto st = collect_files_for_import(source, files); !st) {
    return result.errors.push_back({source, fmt::format("Failed to scan folder: {}", st.error())});
  }
  if (files.empty()) return result.skipped.push_back({source, "Folder is empty (created empty)"});
  for (const auto& file : files) {
    const std::string file_text = path_text(file);
    auto target_parent = folder_below(folder, file.lexically_relative(source).parent_path());
    if (!target_parent) {
      result.errors.push_back({file_text, fmt::format("Failed to create directory: {}", target_parent.error())});
      continue;
    }
    auto copied = copy_with_unique_name(file, *target_parent);
    if (copied) {
      result.copied.push_back({file_text, std::move(*copied)});
    } else {
      result.errors.push_back({file_text, copied.error()});
    }
  }
}

}  // namespace

Result<ImportResult> import_external_files(AppState& state, const std::vector<std::string>& source_paths,
                                           const std::string& dest_folder) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (dest_folder.find('\0') != std::string::npos) return fail(std::string(kInvalidPathCharacters));
  if (!check_structural_path(dest_folder)) return fail("Destination is outside workspace");
  if (names_app_file(fs::path(dest_folder))) return fail(std::string(kAppFilesRefused));
  const fs::path dest = dest_folder.empty() ? *root : join_project_path(*root, dest_folder);
  const auto below = relative_below(*root, dest);
  if (!below) return fail("Destination is outside workspace");
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  // The destination is opened once, beneath the root; every file and folder
  // is made in it by descriptor.
  auto opened = open_folder(*dir, below->native(), Links::Inside);
  int unusable = 0;
  if (!opened && opened.error_code() == ENOTDIR) {
    // A file named as the folder passes; every copy into it then fails.
    auto file = open_file(*dir, below->native(), Links::Inside);
    if (file) {
      unusable = ENOTDIR;
      opened = std::move(file);
    }
  }
  if (!opened) {
    if (opened.error_code() == ENOENT) return fail(fmt::format("Destination folder does not exist: {}", dest_folder));
    if (opened.error_code() == EXDEV) return fail("Destination is outside workspace");
    return fail(fmt::format("Invalid destination: {}", opened.error()));
  }
  if (names_app_file(opened->path)) return fail(std::string(kAppFilesRefused));
  const fs::path canonical_root = dir->canonical_root.empty() ? *root : fs::path(dir->canonical_root);
  const ImportFolder canonical_dest{std::move(opened->fd),
                                    opened->path.empty() ? canonical_root : canonical_root / opened->path, unusable};

  ImportResult result;
  for (const auto& source : source_paths) {
    // The copy takes the source's own name, so a source named like one of the
    // app's entries would plant a live proposals file or data folder.
    if (const auto name = last_component(fs::path(source)); name && names_app_file(fs::path(*name))) {
      result.errors.push_back({source, std::string(kAppFilesRefused)});
      continue;
    }
    struct stat st{};
    if (source.find('\0') != std::string::npos || ::stat(source.c_str(), &st) != 0) {
      result.errors.push_back({source, "File or folder does not exist"});
    } else if (S_ISREG(st.st_mode)) {
      auto copied = copy_with_unique_name(source, canonical_dest);
      if (copied) {
        result.copied.push_back({source, std::move(*copied)});
      } else {
        result.errors.push_back({source, copied.error()});
      }
    } else if (S_ISDIR(st.st_mode)) {
      import_folder(source, canonical_dest, result);
    }
    // Anything else (a FIFO, a device) is passed over.
  }
  return result;
}

}  // namespace velna
