#pragma once
// Each versioned file's "index.json" in its version folder: every version of
// the file, newest first. Read and written whole on every call; nothing is
// cached. A read-change-write of an index holds the versions store's lock
// (lock_version_store, content_store.hpp) from the load to the save; these
// functions take no lock themselves.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_read.hpp"
#include "platform/flush_group.hpp"
#include "platform/project_dir.hpp"
#include "records/version_records.hpp"
#include "state/atomic_store.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kVersionIndexFileName = "index.json";

// The file's index; an empty index when it has no index file.
// "Failed to read version index: {}", "Failed to parse version index: {}",
// "Invalid file path: {}".
Result<FileVersionIndex> load_version_index(const std::filesystem::path& root, std::string_view file_path);
Result<FileVersionIndex> load_version_index(const ProjectDir& dir, std::string_view file_path);

// Writes the index whole with write_atomic, creating the version folder. In a
// folder named by the path's hash the index keeps the path as well.
// "Failed to serialize version index: {}", "Failed to write version index: {}".
// With `later`, the index is left unflushed in the group.
Status save_version_index(const std::filesystem::path& root, std::string_view file_path,
                          const FileVersionIndex& index, FlushGroup* later = nullptr);
// The same without the write: the index's place and text, its folder made.
Result<StoreFileWrite> version_index_to_save(const ProjectDir& dir, std::string_view file_path,
                                             const FileVersionIndex& index);

// A damaged index (empty, not UTF-8, or not parsing: what a power cut can
// leave of an index renamed into place before its bytes were on disk) stays
// where it is and keeps failing its loads, so that no save writes over the
// history it may still hold. At the recovery of a change that wrote it, it is
// set aside under "index.json.damaged" (a free numbered name when taken) so
// that the file's history can go on; answers the warning that says so, none
// when the index loads (or the path has no index).
std::optional<std::string> set_aside_damaged_index(const ProjectDir& dir, std::string_view file_path);

// Removes the file's whole version folder; an absent folder is success. Never
// removes the versions folder or the data folder ("Invalid file path: {}").
// "Failed to delete version index directory: {}".
Status delete_version_dir(const std::filesystem::path& root, std::string_view file_path);

// The file whose history a version folder holds: a percent-encoded name
// decoded, a hashed name by the path its index keeps (`kept_path`, read only
// for such a name) while that path still hashes to the name; none for a name
// that names no file (undecodable, keeping no path, or not versionable).
std::optional<std::string> file_of_version_folder(std::string_view folder_name,
                                                  const std::optional<std::string>& kept_path);

// The project-relative paths of all files with a version folder, in listing
// order, each by file_of_version_folder (folders that name none skipped).
// "Failed to read versions directory: {}", "Failed to read directory entry: {}".
Result<std::vector<std::string>> list_versioned_files(const std::filesystem::path& root);

// The identity of the index file at `index_rel` (a version folder's
// "index.json"), so that a reader can tell whether it was written since; none
// when no regular file is there. Any write replaces the file.
std::optional<FileIdentity> version_index_identity(const ProjectDir& dir, const std::string& index_rel);

// The names of every folder actually present in the versions folder,
// whatever they decode to; same errors as list_versioned_files. Links are
// not folders of the store and are left out.
Result<std::vector<std::string>> list_version_dirs(const std::filesystem::path& root);

// The index stored in the version folder of that name (empty when it has
// none); the errors of load_version_index.
Result<FileVersionIndex> load_index_in(const std::filesystem::path& root, const std::string& folder_name);
// The same through a handle the caller keeps open (a pass over every index
// opens the project once).
Result<FileVersionIndex> load_index_in(const ProjectDir& dir, const std::string& folder_name);

}  // namespace velna
