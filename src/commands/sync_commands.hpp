#pragma once
// Steps of opening a project that a sync client carries.
#include <string>

#include "commands/dispatcher.hpp"

namespace velna {

// Sent once, when Velna has just marked its data folder for the client:
// {"client": "syncthing" | "dropbox", "place": the ignore file or folder}.
inline constexpr const char* kSyncExclusionEvent = "sync-exclusion-added";

// Marks the data folder of the project at `root` as not to be synced
// (sync_exclusion.hpp); says so on standard output and as the event the
// first time only. A failure is a warning: the project opens all the same.
void keep_data_folder_local_at_open(const std::string& root, AppHandle& app);

}  // namespace velna
