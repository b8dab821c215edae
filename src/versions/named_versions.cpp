// Named versions: the store, its four edits and the carry-over on rename.
#include "versions/named_versions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/ids.hpp"
#include "versions/content_store.hpp"
#include "versions/folder_flush.hpp"
#include "versions/store_file.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNamedVersionsName = "named versions";
constexpr std::string_view kUnreadableStore = "Named versions could not be read; left as they are";

// Every edit below loads through here, after lock_store. An absent file, or a corrupt one that was
// set aside, gives an empty index to start from; a file still in place that would not load gives
// kUnreadableStore, and the edit stops before its save could replace names nobody has read.
Result<NamedVersionsIndex> load_for_change(const fs::path& root) {
  return load_store_file_for_change<NamedVersionsIndex>(root, kNamedVersionsFileName, kNamedVersionsName, kUnreadableStore);
}

// The store's lock, from a change's load to its save. Only a change that may
// create the file makes the data folder for it.
Result<FileLockGuard> lock_store(const fs::path& root, bool creates) {
  return lock_data_file(root, kNamedVersionsFileName, creates);
}

}  // namespace

// An empty answer can mean no names or a file that could not be used, and the caller cannot tell
// which. So an index from here is for reading only and must not be handed to save_named_versions;
// edits take theirs from load_for_change.
NamedVersionsIndex load_named_versions(const fs::path& root) {
  return load_store_file<NamedVersionsIndex>(root, kNamedVersionsFileName, kNamedVersionsName).value_or(NamedVersionsIndex{});
}

// Takes no lock itself. The index replaces the whole file, so the caller must hold lock_store
// since the load the index came from, or names saved in between would be lost.
Status save_named_versions(const fs::path& root, const NamedVersionsIndex& index) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  if (auto data = ensure_project_data_dir(*dir); !data) return data;
  if (auto written =
          write_atomic(*dir, data_path(kNamedVersionsFileName), serialize_named_versions_index_pretty(index));
      !written) {
    return fail(fmt::format("Failed to write named versions: {}", written.error()));
  }
  // Its new name, before the change is answered.
  if (auto flushed = flush_project_folders(*dir, {folder_of(data_path(kNamedVersionsFileName))}); !flushed) {
    return fail(fmt::format("Failed to write named versions: {}", flushed.error()));
  }
  return {};
}

// Lock order is the versions store first, then the names file. Code that needs both must take them
// in this order, or two processes could each wait for the lock the other holds.
Result<NamedVersion> add_named_version(const fs::path& root, const std::string& file_path,
                                       const std::string& version_id, const std::string& name,
                                       const std::optional<std::string>& label,
                                       const std::optional<std::string>& color, const VersionClock& clock) {
  auto versions = load_version_index(root, file_path);
  if (!versions) return versions.failure();
  auto version = find_version(*versions, version_id);
  if (!version) return version.failure();
  // Pruning reads the names under the versions store's lock: holding it from
  // the version's check to the save of its name, the version cannot be
  // thinned by a pass that has not seen the name. Taken when the version is
  // known to exist (its folder does), and the check is made again under it.
  auto store = lock_version_store(root);
  if (!store) return store.failure();
  versions = load_version_index(root, file_path);
  if (!versions) return versions.failure();
  version = find_version(*versions, version_id);
  if (!version) return version.failure();
  auto lock = lock_store(root, true);
  if (!lock) return lock.failure();
  auto index = load_for_change(root);
  if (!index) return index.failure();
  // The comparison is exact and within one file: "Draft" and "draft" can stand side by side, and
  // another file may have its own "Draft".
  for (const auto& named : index->named_versions) {
    if (named.file_path == file_path && named.name == name) {
      return fail(fmt::format("Named version '{}' already exists for file '{}'", name, file_path));
    }
  }
  NamedVersion created{.id = short_uuid_id(7),
                       .file_path = version->file_path,
                       .version_id = version->version_id,
                       .name = name,
                       .label = label,
                       .color = color,
                       .created_at = clock.now()};
  // Goes in front because the list is kept newest first and neither load nor save sorts it.
  index->named_versions.insert(index->named_versions.begin(), created);
  if (auto saved = save_named_versions(root, *index); !saved) return saved.failure();
  return created;
}

// A field passed as none stays as it was, so a colour can be replaced here but not taken back to
// none. The record's version_id never changes, which is why the names file's lock is enough and
// the versions store's is not taken.
Result<NamedVersion> edit_named_version(const fs::path& root, const std::string& id,
                                        const std::optional<std::string>& name,
                                        const std::optional<std::string>& color) {
  auto lock = lock_store(root, false);
  if (!lock) return lock.failure();
  auto index = load_for_change(root);
  if (!index) return index.failure();
  auto& list = index->named_versions;
  const auto found = std::find_if(list.begin(), list.end(), [&](const NamedVersion& n) { return n.id == id; });
  if (found == list.end()) return fail(fmt::format("Named version not found: {}", id));
  if (name) {
    // The record itself is skipped, so sending its present name along with a new colour is no
    // clash. A clash returns before anything is saved, leaving the colour unchanged as well.
    const bool taken = std::any_of(list.begin(), list.end(), [&](const NamedVersion& n) {
      return n.id != id && n.file_path == found->file_path && n.name == *name;
    });
    if (taken) return fail(fmt::format("Named version '{}' already exists for this file", *name));
    found->name = *name;
  }
  if (color) found->color = *color;
  NamedVersion changed = *found;
  if (auto saved = save_named_versions(root, *index); !saved) return saved.failure();
  return changed;
}

Result<bool> remove_named_version(const fs::path& root, const std::string& id) {
  auto lock = lock_store(root, false);
  if (!lock) return lock.failure();
  auto index = load_for_change(root);
  if (!index) return index.failure();
  const auto removed = std::erase_if(index->named_versions, [&](const NamedVersion& n) { return n.id == id; });
  // An unknown id is an answer, not an error, and the file is not rewritten for it.
  if (removed == 0) return false;
  if (auto saved = save_named_versions(root, *index); !saved) return saved.failure();
  return true;
}

Result<std::size_t> rename_named_versions_path(const fs::path& root, const std::string& old_path,
                                               const std::string& new_path) {
  return rename_named_versions_paths(root, {{old_path, new_path}});
}

Result<std::size_t> rename_named_versions_paths(const fs::path& root,
                                                const std::vector<std::pair<std::string, std::string>>& moves) {
  auto lock = lock_store(root, false);
  if (!lock) return lock.failure();
  auto index = load_for_change(root);
  if (!index) return index.failure();
  std::size_t changed = 0;
  // Each move works on the result of those before it, so order matters. With one record at "a",
  // the moves a to b and b to c leave it at "c" and count 2, since rewrites are counted, not
  // records. Paths must match whole: moving a folder takes one pair for each file in it.
  for (const auto& [old_path, new_path] : moves) {
    for (auto& named : index->named_versions) {
      if (named.file_path == old_path) {
        named.file_path = new_path;
        ++changed;
      }
    }
  }
  if (changed == 0) return changed;
  if (auto saved = save_named_versions(root, *index); !saved) return saved.failure();
  return changed;
}

}  // namespace velna
