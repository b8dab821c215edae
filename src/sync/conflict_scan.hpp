#pragma once
// Finding the conflict copies a sync client left in a project: every file
// whose name reads as a copy (conflict_names.hpp) of a note that is there in
// the same folder. A weak name counts only where the evidence holds: a
// OneDrive name in a folder OneDrive carries, or a history of the note
// (conflict_history.hpp) showing that both texts descend from one version.
// Walks the project with the shared walker; takes no lock of Velna's.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"
#include "sync/conflict_names.hpp"

namespace velna {

struct SyncConflict {
  std::string note;  // project-relative paths
  std::string copy;
  std::string client;  // sync_client_name
  std::optional<std::string> device;
  std::optional<std::string> time;
};

constexpr auto json_desc(json::Type<SyncConflict>) {
  return json::record<SyncConflict>("SyncConflict", json::field("note", &SyncConflict::note),
                                    json::field("copy", &SyncConflict::copy),
                                    json::field("client", &SyncConflict::client),
                                    json::field("device", &SyncConflict::device).omit_none(),
                                    json::field("time", &SyncConflict::time).omit_none());
}

// The conflicts among the given project files (paths relative to the root,
// as the walker gives them), in the files' order. `onedrive_folder`: the
// project lies in a folder OneDrive carries.
std::vector<SyncConflict> conflicts_among(const std::filesystem::path& root, const std::vector<std::string>& files,
                                          bool onedrive_folder);

// conflicts_among every file of the project.
std::vector<SyncConflict> find_sync_conflicts(const std::filesystem::path& root);

// The conflict whose copy is `copy`, found again from the disk, or none.
std::optional<SyncConflict> find_sync_conflict(const std::filesystem::path& root, const std::string& copy);

// Whether the project-relative path names a file the scan would list as a
// copy. Strong names are decided by the name alone (with the note beside it
// among `files`); weak ones by the same evidence as the scan.
bool is_sync_conflict_copy(const std::filesystem::path& root, const std::string& path);

}  // namespace velna
