#pragma once
// Keeping the semantic index keys with files and folders that move: the
// entries keep their chunks (no vector is computed again), only their keys
// and indexed_at change. Keys are compared byte for byte; the folder form
// treats "/" as the separator.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/semantic_records.hpp"
#include "state/app_state.hpp"

namespace velna {

// The key a move gives `key`, or none when the move does not touch it. A
// folder move matches keys below "old/" and replaces the first
// old_path.size() bytes with the new path.
std::optional<std::string> renamed_key(const SemanticRename& move, const std::string& key);

// Applies a move to a files map; moved entries get indexed_at = now. True
// when an entry moved.
bool apply_semantic_rename(SemanticFilesMap& files, const SemanticRename& move, const std::string& now);

std::vector<std::string> collect_semantic_file_keys_with_prefix(const SemanticFilesMap& files,
                                                                const std::string& prefix);

// The rename hooks: take semantic_index alone, move the keys, release it,
// then save a copy of the record (a failed save is ignored). Nothing happens
// when no record is loaded or nothing moved. While a full rebuild runs the
// move is also noted for that rebuild (status and journal locks, each alone).
void rename_semantic_file(const std::filesystem::path& root, AppState& state, const std::string& old_path,
                          const std::string& new_path);
void rename_semantic_folder(const std::filesystem::path& root, AppState& state, const std::string& old_folder,
                            const std::string& new_folder);

// The indexed keys that begin with the prefix (no "/" added); none loaded
// gives an empty list. Takes semantic_index alone.
std::vector<std::string> get_semantic_files_under_prefix(AppState& state, const std::string& prefix);

}  // namespace velna
