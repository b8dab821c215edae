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
#include "graph/graph_open.hpp"
#include "commands/project_paths.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/project_dir.hpp"
#include "platform/unique_fd.hpp"
#include "state/walkers.hpp"
#include "support/pause_point.hpp"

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

// Copies written into their temp files, waiting to be flushed together (the
// flushes in flight at once) and then to take their names.
constexpr size_t kCopiesFlushedTogether = 64;

struct StagedCopy {
  std::string source;  // as the reply names it
  UniqueFd folder;     // the destination, held for the temp file in it
  fs::path shown;      // the destination's full path
  std::string name;    // the source's own name
  TempBeside temp;     // removed when this goes, unless it took a name
};

struct ImportRun {
  ImportResult& result;
  std::vector<StagedCopy> staged;
  FlushGroup placed;  // the folders that got a name
};

// The copy's own name or the first free numbered variant, taken by a rename
// that never replaces anything there; the new file's full path.
Result<std::string> take_unique_name(StagedCopy& copy) {
  const NameParts parts = split_name(copy.name);
  for (int n = 0; n <= kMaxNumberedName; ++n) {
    const std::string target = n == 0 ? copy.name : numbered_file_name(parts, n);
    if (taken(copy.folder.fd, target)) continue;
    const int err = rename_no_replace(copy.folder.fd, copy.temp.temp_name.c_str(), copy.folder.fd, target.c_str());
    if (err == EEXIST) continue;  // taken meanwhile
    if (err != 0) return fail(fmt::format("Failed to copy file: {}", os_error_text(err)));
    copy.temp.temp_name.clear();
    return path_text(copy.shown / target);
  }
  return fail("Too many duplicate files");
}

// Flushes the staged copies together, then gives each its name.
void place_staged(ImportRun& run) {
  FlushGroup data;
  for (auto& copy : run.staged) data.add_copy(copy.temp.fd.fd);
  const Status flushed = flush_all(data);
  pause_point("import-staged");
  for (auto& copy : run.staged) {
    copy.temp.fd.reset();
    auto placed = flushed ? take_unique_name(copy)
                          : Result<std::string>(fail(fmt::format("Failed to copy file: {}", flushed.error())));
    if (!placed) {
      run.result.errors.push_back({copy.source, placed.error()});
      continue;
    }
    run.result.copied.push_back({copy.source, std::move(*placed)});
    run.placed.add_folder(copy.folder.fd);
  }
  run.staged.clear();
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

// Copies one file into a temp file of the destination folder; it takes its
// name when its batch is placed.
Status stage_copy(ImportRun& run, const fs::path& source, const std::string& reported, const ImportFolder& dest) {
  const auto name = last_component(source);
  if (!name) return fail("Invalid source file name");
  // A FIFO or device must not hold the import up.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) return fail(fmt::format("Failed to copy file: {}", os_error_text(errno)));
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return fail(fmt::format("Failed to copy file: {}", os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail("Failed to copy file: not a regular file");
  if (dest.unusable != 0) return fail(fmt::format("Failed to copy file: {}", os_error_text(dest.unusable)));

  UniqueFd folder(::fcntl(dest.fd.fd, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) return fail(fmt::format("Failed to copy file: {}", os_error_text(errno)));
  auto temp = create_temp_beside(folder.fd, *name, st.st_mode & 0777, TempStyle::Document);
  if (!temp) return fail(fmt::format("Failed to copy file: {}", temp.error()));
  if (auto copied = copy_bytes(in.fd, temp->fd.fd); !copied) {
    return fail(fmt::format("Failed to copy file: {}", copied.error()));
  }
  run.staged.push_back(StagedCopy{reported, std::move(folder), dest.shown, *name, std::move(*temp)});
  if (run.staged.size() >= kCopiesFlushedTogether) place_staged(run);
  return {};
}

}  // namespace

Status collect_files_for_import(const fs::path& folder, std::vector<fs::path>& files) {
  // The sources lie outside any project: links may lead anywhere.
  WalkTrail trail = start_walk_trail(folder, std::nullopt);
  return collect_into(folder, files, trail);
}

namespace {

// The folder below `base` (a relative path of folders, made when missing
// and opened without following a link): the folders a source folder's
// files go into. The folder that gets a new one goes into `placed`.
Result<ImportFolder> folder_below(const ImportFolder& base, const fs::path& rel, FlushGroup& placed) {
  ImportFolder out{UniqueFd(::fcntl(base.fd.fd, F_DUPFD_CLOEXEC, 0)), base.shown, 0};
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    const std::string name = part.native();
    if (::mkdirat(out.fd.fd, name.c_str(), 0777) == 0) {
      placed.add_folder(out.fd.fd);
    } else if (errno != EEXIST) {
      return fail(os_error_text(errno));
    }
    UniqueFd next(::openat(out.fd.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(os_error_text(errno));
    out.fd = std::move(next);
    out.shown /= part;
  }
  return out;
}

void import_folder(const std::string& source, const ImportFolder& dest, ImportRun& run) {
  ImportResult& result = run.result;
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
  run.placed.add_folder(dest.fd.fd);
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
    auto target_parent = folder_below(folder, file.lexically_relative(source).parent_path(), run.placed);
    if (!target_parent) {
      result.errors.push_back({file_text, fmt::format("Failed to create directory: {}", target_parent.error())});
      continue;
    }
    if (auto staged = stage_copy(run, file, file_text, *target_parent); !staged) {
      result.errors.push_back({file_text, staged.error()});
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
  ImportRun run{result, {}, {}};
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
      if (auto staged = stage_copy(run, source, source, canonical_dest); !staged) {
        result.errors.push_back({source, staged.error()});
      }
    } else if (S_ISDIR(st.st_mode)) {
      import_folder(source, canonical_dest, run);
    }
    // Anything else (a FIFO, a device) is passed over.
  }
  place_staged(run);
  // The folders that got a copy or a new folder, flushed once each.
  if (auto flushed = flush_all(run.placed); !flushed) {
    return fail(fmt::format("Failed to copy file: {}", flushed.error()));
  }
  std::vector<std::string> imported;
  for (const auto& c : result.copied) {
    if (const auto rel = relative_below(canonical_root, fs::path(c.dest))) imported.push_back(rel->string());
  }
  refresh_graph_after_changes(state, *root, std::move(imported));
  return result;
}

}  // namespace velna
