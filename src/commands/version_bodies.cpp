// Bodies of the version, named-version, working-change and activity commands.
#include "commands/version_bodies.hpp"
#include "graph/graph_open.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/project_paths.hpp"
#include "commands/velna_writes.hpp"
#include "encoding/utf8.hpp"
#include "state/data_dirs.hpp"
#include "state/documents.hpp"
#include "state/preferences_store.hpp"
#include "records/json/codec.hpp"
#include "versions/activity_feed.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"
#include "versions/version_pruning.hpp"
#include "versions/version_recording.hpp"
#include "versions/version_restore.hpp"
#include "versions/working_changes.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Carries out the version commands against the project's stores. A command on the versions of one
// file goes through `checked_target`, which yields the root only after the path has passed its
// checks; a command on the whole project or on existing named versions takes the root alone. The
// root and the relative path as given then go to the store functions, and a failed check ends the
// command before they run. Creating a version also reads the document, and a successful restore is
// followed by a refresh of the graph.
struct VersionTarget {
  fs::path root;
  fs::path location;  // where the document lies, links followed, inside the project
};

// The root and the checked location of a `filePath`. The empty path, "."
// and ".." never name the root, and ".." never climbs.
Result<VersionTarget> checked_target(AppState& state, const std::string& rel) {
  auto root = project_root(state);
  if (!root) return root.failure();
  if (!check_structural_path(rel) || join_project_path(*root, rel) == *root) {
    return fail(fmt::format("{}: {}", kPathEscapesRoot, rel));
  }
  // Comes after the check of the path's text, because a path that looks harmless as text can still
  // lead out of the project through a link.
  auto location = resolve_project_location(*root, rel);
  if (!location) return location.failure();
  return VersionTarget{std::move(*root), std::move(*location)};
}

template <class T>
std::vector<T> first_entries(std::vector<T> list, std::optional<std::uint64_t> limit) {
  // The size comparison keeps `resize` from growing the list with empty entries. With 3 versions,
  // a limit of 2 keeps the first 2, a limit of 10 leaves all 3, a limit of 0 gives an empty list,
  // and no limit leaves the list whole.
  if (limit && *limit < list.size()) list.resize(static_cast<size_t>(*limit));
  return list;
}

// Shared by the three queries that need a file's list of versions, so that none of them loads an
// index for a path that was not checked.
Result<FileVersionIndex> checked_index(AppState& state, const std::string& file_path) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  return load_version_index(target->root, file_path);
}

// Serves both restore commands: `before` chooses between the text of the version and the text that
// came before it. The graph is refreshed only when the restore succeeded, since a failed one gives
// it nothing new to read, and the restore's own result is returned either way.
Result<FileVersion> restore(AppState& state, const std::string& file_path, const std::string& version_id,
                            bool before, const VersionClock& clock) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  auto restored = restore_version(target->root, file_path, version_id, before, clock);
  if (restored) refresh_graph_after_changes(state, target->root, {file_path});
  return restored;
}

}  // namespace

Result<FileVersion> create_file_version(AppState& state, const std::string& file_path, const std::string& trigger,
                                        const std::optional<std::string>& description) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  auto dir = open_project_for_store(target->root);
  if (!dir) return dir.failure();
  auto text = read_document(*dir, file_path);
  if (!text) return fail(fmt::format("Failed to read file: {}", text.error()));
  // Checked before anything is stored, so a file that is not valid UTF-8 never becomes a version.
  if (!is_valid_utf8(*text)) return fail("Failed to read file: stream did not contain valid UTF-8");
  // The deserializer takes JSON, so the plain word is first turned into a quoted JSON string. This
  // step follows the read: for an unreadable file with an unknown trigger, the caller gets the
  // read error.
  auto parsed = deserialize_version_trigger(json::to_compact(trigger));
  if (!parsed) return fail(fmt::format("Unknown trigger: {}", trigger));
  // The page takes every text that differs from the newest version for
  // another program's change; a text Velna wrote itself (a save without a
  // version of its own) is recorded as the save it was.
  if (*parsed == VersionTrigger::ExternalChange && written_by_velna(*dir, file_path, *text)) {
    // Only the external-change trigger is replaced; any other is recorded as the caller sent it,
    // whether or not the file carries a fitting mark.
    parsed = VersionTrigger::DirectEdit;
  }
  // The event is written with the version and flushed in the same step.
  const auto record_event = [&](const FileVersion& v, FlushGroup& group) {
    (void)record_activities(target->root,
                            {new_activity_event(ActivityType::VersionCreated, file_path, v.version_id, std::nullopt,
                                                local_user_source(), description.value_or("Version saved"))},
                            &group);
  };
  // Stores the same bytes that were checked as UTF-8 and compared with the mark, so a write to the
  // file in the meantime cannot slip into this version. The callback drops the result of recording
  // the activity, so a failure there is not reported through it.
  return create_version(target->root, file_path, *text, local_user_source(), *parsed, description, std::nullopt, {},
                        record_event);
}

Result<std::vector<FileVersion>> get_file_versions(AppState& state, const std::string& file_path,
                                                   std::optional<std::uint64_t> limit) {
  auto index = checked_index(state, file_path);
  if (!index) return index.failure();
  return first_entries(std::move(index->versions), limit);
}

Result<std::optional<FileVersion>> get_latest_version(AppState& state, const std::string& file_path) {
  auto index = checked_index(state, file_path);
  if (!index) return index.failure();
  // A file without history is a success with no value, not an error. The test must come before
  // `front()`, which is undefined on an empty vector.
  if (index->versions.empty()) return std::optional<FileVersion>{};
  // The index holds the newest version first, so the front entry is the latest.
  return std::optional<FileVersion>(std::move(index->versions.front()));
}

// An index that cannot be loaded is returned as a failure, so false means that the index was read
// and holds no versions.
Result<bool> has_file_versions(AppState& state, const std::string& file_path) {
  auto index = checked_index(state, file_path);
  if (!index) return index.failure();
  return !index->versions.empty();
}

Result<std::string> get_version_content(AppState& state, const std::string& file_path, const std::string& version_id) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  return read_version_content(target->root, file_path, version_id);
}

Result<std::optional<std::string>> get_version_before_content(AppState& state, const std::string& file_path,
                                                              const std::string& version_id) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  return read_version_before_content(target->root, file_path, version_id);
}

Result<bool> delete_file_version(AppState& state, const std::string& file_path, const std::string& version_id) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  return delete_version(target->root, file_path, version_id);
}

Result<FileVersion> update_version_description(AppState& state, const std::string& file_path,
                                               const std::string& version_id,
                                               const std::optional<std::string>& description) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  return set_version_description(target->root, file_path, version_id, description);
}

Result<FileVersion> restore_file_to_version(AppState& state, const std::string& file_path,
                                            const std::string& version_id, const VersionClock& clock) {
  return restore(state, file_path, version_id, false, clock);
}

Result<FileVersion> restore_file_to_version_before(AppState& state, const std::string& file_path,
                                                   const std::string& version_id, const VersionClock& clock) {
  return restore(state, file_path, version_id, true, clock);
}

Result<NamedVersion> create_named_version(AppState& state, const std::string& file_path,
                                          const std::string& version_id, const std::string& name,
                                          const std::optional<std::string>& label,
                                          const std::optional<std::string>& color) {
  auto target = checked_target(state, file_path);
  if (!target) return target.failure();
  auto named = add_named_version(target->root, file_path, version_id, name, label, color);
  if (!named) return named.failure();
  (void)record_named_version_created(target->root, file_path, version_id, name, local_user_source());
  // The named version is stored by now, so the result of recording the activity is dropped:
  // reporting it as a failure would make the caller believe the name was not saved.
  return named;
}

Result<std::vector<NamedVersion>> get_named_versions(AppState& state, const std::optional<std::string>& file_path) {
  auto root = project_root(state);
  if (!root) return root.failure();
  auto list = load_named_versions(*root).named_versions;
  // Compares the paths as plain strings, without touching the file, so another spelling of the
  // same path, such as "./a.md" for "a.md", finds nothing. Without a path the list for the whole
  // project is returned.
  if (file_path) std::erase_if(list, [&](const NamedVersion& n) { return n.file_path != *file_path; });
  return list;
}

// Finds its target by the id alone, so there is no file path to check here.
Result<NamedVersion> update_named_version(AppState& state, const std::string& id,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& color) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return edit_named_version(*root, id, name, color);
}

Result<bool> delete_named_version(AppState& state, const std::string& id) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return remove_named_version(*root, id);
}

Result<std::vector<std::string>> get_files_needing_versioning(AppState& state) {
  auto changes = get_working_changes(state);
  if (!changes) return changes.failure();
  // Only the modified list is moved out; the new files are still intact in `changes` and are
  // copied in behind it.
  std::vector<std::string> paths = std::move(changes->files_modified);
  paths.insert(paths.end(), changes->files_new.begin(), changes->files_new.end());
  // Sorting mixes the two groups into one order: modified "b.md" and new "a.md" come out as
  // "a.md", "b.md", and the result no longer tells which was which.
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<WorkingChanges> get_working_changes(AppState& state) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return compute_working_changes(*root);
}

Result<VersionStats> get_version_stats(AppState& state) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return compute_version_stats(*root);
}

Result<VersionPruneResult> prune_versions_manual(AppState& state, const VersionClock& clock) {
  auto root = project_root(state);
  if (!root) return root.failure();
  // The stored settings, never what this process happens to hold: a session
  // that has not read them would thin by the built-in defaults.
  if (auto st = load_preferences(state); !st) return st.failure();
  // The settings are copied out under the lock, so the lock is not held while the whole project is
  // pruned. This must follow the load above, or it would copy values that were not yet read from
  // the file.
  const auto settings = with_lock(state.preferences, [](const Preferences& p) { return p.version_pruning; });
  return prune_all_versions(*root, settings, clock);
}

// The limit goes to the loader itself, unlike the list of file versions, which is loaded in full
// and then cut.
Result<std::vector<ActivityEvent>> get_activity_feed(AppState& state, std::optional<std::uint64_t> limit) {
  auto root = project_root(state);
  if (!root) return root.failure();
  return load_activity_feed(*root, limit).events;
}

}  // namespace velna
