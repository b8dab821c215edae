// The semantic index's rename hooks and the prefix listing.
#include "semantic/rename_upkeep.hpp"

#include "semantic/index_file.hpp"
#include "semantic/index_work.hpp"

namespace velna {
namespace {

// The closing slash keeps a folder apart from its neighbours: "notes" becomes "notes/", which
// "notes/a.md" begins with and "notes2/a.md" does not.
std::string folder_prefix(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// True when a full rebuild runs, which then takes the move over.
bool note_for_running_rebuild(AppState& state, SemanticRename move) {
  const bool running = with_lock(*state.semantic_status, [](SemanticIndexStatus& s) { return s.full_rebuild_running; });
  if (running) with_lock(*state.semantic_renames, [&](auto& log) { log.push_back(std::move(move)); });
  return running;
}

// Works on a copy made under the index lock, so the disk write happens after the lock is released.
// The move is applied before it is handed to the rebuild's log, because handing it over empties
// it. It is noted for a running rebuild even when no index is loaded or no key matched.
void rename_in_state(const std::filesystem::path& root, AppState& state, SemanticRename move) {
  const auto copy = with_lock(*state.semantic_index, [&](std::optional<SemanticIndex>& index) {
    std::optional<SemanticIndex> out;
    if (index && apply_semantic_rename(index->files, move, semantic_now())) out = *index;
    return out;
  });
  // A running rebuild writes index.json itself, after the stores that hold
  // the chunks its index lists; the index in memory may list chunks that
  // are not on disk yet, so it is not saved from here meanwhile.
  const bool rebuilding = note_for_running_rebuild(state, std::move(move));
  if (copy && !rebuilding) (void)save_semantic_index(root, *copy);
}

}  // namespace

std::optional<std::string> renamed_key(const SemanticRename& move, const std::string& key) {
  if (!move.is_folder) return key == move.old_path ? std::optional<std::string>(move.new_path) : std::nullopt;
  if (!key.starts_with(folder_prefix(move.old_path))) return std::nullopt;
  // The rest of the key keeps its leading slash: moving "a" to "b/c" turns "a/x.md" into "b/c" +
  // "/x.md". Both paths must therefore be given alike, with or without a closing slash.
  return move.new_path + key.substr(move.old_path.size());
}

bool apply_semantic_rename(SemanticFilesMap& files, const SemanticRename& move, const std::string& now) {
  std::vector<std::string> keys;
  if (move.is_folder) {
    // The keys are copied out before the map changes, since the loop below takes out the very
    // entries a walk would be standing on.
    keys = collect_semantic_file_keys_with_prefix(files, folder_prefix(move.old_path));
  } else if (files.contains(move.old_path)) {
    keys.push_back(move.old_path);
  }
  for (const auto& key : keys) {
    auto node = files.extract(key);
    node.mapped().indexed_at = now;
    // The key was picked by the same rule renamed_key applies, so there is a value to dereference.
    const std::string new_key = *renamed_key(move, key);
    // An entry already stored under the new key is replaced by the moved one.
    files.insert_or_assign(new_key, std::move(node.mapped()));
  }
  return !keys.empty();
}

std::vector<std::string> collect_semantic_file_keys_with_prefix(const SemanticFilesMap& files,
                                                                const std::string& prefix) {
  std::vector<std::string> keys;
  // Keys sharing a prefix lie side by side in the ordered map, so the walk starts at the first key
  // not below the prefix and stops at the first that lacks it. With "a/" it passes over "a.md",
  // takes "a/1" and "a/2", and stops at "ab". An empty prefix lists the whole map.
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
    keys.push_back(it->first);
  }
  return keys;
}

void rename_semantic_file(const std::filesystem::path& root, AppState& state, const std::string& old_path,
                          const std::string& new_path) {
  rename_in_state(root, state, SemanticRename{old_path, new_path, false});
}

void rename_semantic_folder(const std::filesystem::path& root, AppState& state, const std::string& old_folder,
                            const std::string& new_folder) {
  rename_in_state(root, state, SemanticRename{old_folder, new_folder, true});
}

std::vector<std::string> get_semantic_files_under_prefix(AppState& state, const std::string& prefix) {
  // The keys are returned as copies, so the caller may use them after the lock is released.
  return with_lock(*state.semantic_index, [&](std::optional<SemanticIndex>& index) {
    return index ? collect_semantic_file_keys_with_prefix(index->files, prefix) : std::vector<std::string>{};
  });
}

}  // namespace velna
