// Loading, saving, deleting and listing the per-file version indexes.
#include "versions/version_index.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <dirent.h>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"
#include "versions/content_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Tells no history from a history that cannot be read: a missing index is an empty one and a
// success, while an index that is there but fails to open, read or parse is an error. Callers that
// load, change and save rely on this, as an empty answer for a damaged index would let them write
// over it.
Result<FileVersionIndex> load_index_at(const ProjectDir& dir, const std::string& folder_rel) {
  const std::string index_rel = fmt::format("{}/{}", folder_rel, kVersionIndexFileName);
  if (!store_file_exists(dir, index_rel)) return FileVersionIndex{};
  auto opened = open_file(dir, index_rel, Links::None);
  if (!opened) return fail(fmt::format("Failed to read version index: {}", opened.error()));
  auto bytes = read_all_from(opened->fd.fd);
  if (!bytes) return fail(fmt::format("Failed to read version index: {}", bytes.error()));
  if (!is_valid_utf8(*bytes)) return fail("Failed to read version index: stream did not contain valid UTF-8");
  auto index = deserialize_file_version_index(*bytes);
  if (!index) return fail(fmt::format("Failed to parse version index: {}", index.error()));
  return std::move(index).value();
}

}  // namespace

// The path is checked before the disk is touched, so "", "." and ".." fail even where there is no
// project. A root that cannot be opened reads as a file without history.
Result<FileVersionIndex> load_version_index(const fs::path& root, std::string_view file_path) {
  auto folder = version_dir_rel(file_path);
  if (!folder) return folder.failure();
  auto dir = open_project_dir(root);
  if (!dir) return FileVersionIndex{};
  return load_index_at(*dir, *folder);
}

Result<FileVersionIndex> load_version_index(const ProjectDir& dir, std::string_view file_path) {
  auto folder = version_dir_rel(file_path);
  if (!folder) return folder.failure();
  return load_index_at(dir, *folder);
}

// None for an entry that is missing or is no regular file, so a folder or link in the index's
// place is never given an identity.
std::optional<FileIdentity> version_index_identity(const ProjectDir& dir, const std::string& index_rel) {
  auto st = stat_entry(dir, index_rel, Links::None, false);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return file_identity_of(*st);
}

Result<FileVersionIndex> load_index_in(const fs::path& root, const std::string& folder_name) {
  auto dir = open_project_dir(root);
  if (!dir) return FileVersionIndex{};
  return load_index_in(*dir, folder_name);
}

// Goes by folder name because the path behind a hashed name is known only from the index inside.
// The name is joined as it stands, without version_dir_rel's check, so it must be a single folder
// name such as list_version_dirs gives.
Result<FileVersionIndex> load_index_in(const ProjectDir& dir, const std::string& folder_name) {
  return load_index_at(dir, fmt::format("{}/{}", versions_dir_rel(), folder_name));
}

// Creates the version folder but leaves the index itself to the caller, who can write it alone or
// along with other store files.
Result<StoreFileWrite> version_index_to_save(const ProjectDir& dir, std::string_view file_path,
                                             const FileVersionIndex& index) {
  auto folder = version_dir_rel(file_path);
  if (!folder) return folder.failure();
  if (auto made = ensure_version_dir(dir, file_path); !made) return made.failure();
  FileVersionIndex stored = index;
  // Set from the key, whatever the caller's index held. "notes/a.md" has the key "notes%2Fa.md",
  // which decodes back, so no path is stored. A name of 50 "é" is 100 bytes and would need 300
  // characters, over the 255 allowed; its key is a hash, and the path kept here is the only way
  // back to the file.
  stored.file_path = is_hashed_key(folder_key(file_path)) ? std::optional<std::string>(file_path) : std::nullopt;
  return StoreFileWrite{fmt::format("{}/{}", *folder, kVersionIndexFileName),
                        serialize_file_version_index_pretty(stored)};
}

// Replaces the whole index and takes no lock: a caller that changes a loaded index holds
// lock_version_store from load to save, as rename_version_history does. With `later`, the caller
// must flush the group before it answers.
Status save_version_index(const fs::path& root, std::string_view file_path, const FileVersionIndex& index,
                          FlushGroup* later) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  auto file = version_index_to_save(*dir, file_path, index);
  if (!file) return file.failure();
  if (auto written = write_atomic(*dir, file->rel, file->contents, later); !written) {
    return fail(fmt::format("Failed to write version index: {}", written.error()));
  }
  return {};
}

// Answers the warning to show when an index was moved away, after which a load finds no index and
// starts an empty history. None covers all the rest: no index, a sound one, one that cannot be
// read, or a rename that failed. It is therefore no promise that the next load succeeds.
std::optional<std::string> set_aside_damaged_index(const ProjectDir& dir, std::string_view file_path) {
  auto folder = version_dir_rel(file_path);
  if (!folder) return std::nullopt;
  const std::string index_rel = fmt::format("{}/{}", *folder, kVersionIndexFileName);
  if (!store_file_exists(dir, index_rel)) return std::nullopt;
  // Only bytes that read back and are no index: a file that cannot be read
  // at all is left to fail its loads.
  auto bytes = read_whole(dir, index_rel, Links::None);
  if (!bytes || (is_valid_utf8(*bytes) && deserialize_file_version_index(*bytes))) return std::nullopt;
  auto opened = open_folder(dir, *folder, Links::None);
  if (!opened) return std::nullopt;
  constexpr int kNames = 100;
  // Tries ".damaged", then ".damaged-2" up to ".damaged-100". The rename refuses a name already
  // taken, so copies set aside earlier are kept; with all 100 taken, the index stays where it is.
  for (int n = 1; n <= kNames; ++n) {
    const std::string aside = n == 1 ? fmt::format("{}.damaged", kVersionIndexFileName)
                                     : fmt::format("{}.damaged-{}", kVersionIndexFileName, n);
    const int err = rename_no_replace(opened->fd.fd, std::string(kVersionIndexFileName).c_str(), opened->fd.fd,
                                      aside.c_str());
    if (err == EEXIST) continue;
    if (err != 0) return std::nullopt;
    // The rename has already happened, so a failed flush does not change the answer. The folder's
    // descriptor moves into the group and `opened` must not be used after this.
    FlushGroup group;
    group.add(std::move(opened->fd));
    (void)flush_all(group);
    return fmt::format("Warning: the version history of {} could not be read (empty or damaged); it was set aside as "
                       "{}/{} and new versions start a new history",
                       file_path, *folder, aside);
  }
  return std::nullopt;
}

// Removes only the folder with the index; the blobs its records name stay in the content store.
// When a history moves, this must come after the save under the new path, so that a crash in
// between leaves the records twice rather than not at all.
Status delete_version_dir(const fs::path& root, std::string_view file_path) {
  auto folder = version_dir_rel(file_path);
  if (!folder) return folder.failure();
  auto dir = open_project_dir(root);
  if (!dir) return {};
  // A link in the folder's place goes, never what it names.
  if (auto removed = remove_tree(*dir, *folder, Links::None); !removed) {
    return fail(fmt::format("Failed to delete version index directory: {}", removed.error()));
  }
  return {};
}

Result<std::vector<std::string>> list_version_dirs(const fs::path& root) {
  std::vector<std::string> names;
  auto dir = open_project_dir(root);
  if (!dir || !store_file_exists(*dir, versions_dir_rel())) return names;
  auto folder = open_folder(*dir, versions_dir_rel(), Links::None);
  if (!folder) return fail(fmt::format("Failed to read versions directory: {}", folder.error()));
  auto entries = list_open_folder(folder->fd.fd);
  if (!entries) return fail(fmt::format("Failed to read directory entry: {}", entries.error()));
  for (auto& entry : *entries) {
    // Plain files and links are passed over, so a link to a folder is not taken for a version
    // folder.
    if (entry.type == DT_DIR) names.push_back(std::move(entry.name));
  }
  return names;
}

// `kept_path` counts only for a hashed name; any other name is decoded and its index need not be
// read.
std::optional<std::string> file_of_version_folder(std::string_view folder_name,
                                                  const std::optional<std::string>& kept_path) {
  // A hashed name's path lives in its index; one that keeps none, or no
  // longer hashes to this name, names no file.
  auto file = is_hashed_key(folder_name)
                  ? (kept_path && folder_key(*kept_path) == folder_name ? kept_path : std::nullopt)
                  : decode_folder_key(folder_name);
  // A folder made by other means can still decode to a path that may own no history: "%2E%2E"
  // gives "..".
  if (file && !is_versionable_path(*file)) return std::nullopt;
  return file;
}

Result<std::vector<std::string>> list_versioned_files(const fs::path& root) {
  auto names = list_version_dirs(root);
  if (!names) return names.failure();
  std::vector<std::string> paths;
  paths.reserve(names->size());
  // Opened at the first hashed name and then reused, so a store without such names never needs it.
  // A hashed folder whose index fails to load keeps no path and is left out, without failing the
  // listing.
  std::optional<ProjectDir> dir;
  for (const auto& name : *names) {
    std::optional<std::string> kept;
    if (is_hashed_key(name)) {
      if (!dir) {
        auto opened = open_project_dir(root);
        if (!opened) continue;
        dir = std::move(*opened);
      }
      if (auto index = load_index_in(*dir, name)) kept = std::move(index->file_path);
    }
    if (auto file = file_of_version_folder(name, kept)) paths.push_back(std::move(*file));
  }
  return paths;
}

}  // namespace velna
