#pragma once
// Where a project folder is stored: which cloud sync provider's folder it lies
// in, whether it is on a network file system, and whether a sync client has
// replaced the system's own files by placeholders.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/project_file_records.hpp"

namespace velna {

// The provider from the path text alone (and the home folder, when known).
CloudProvider cloud_provider_for_path(const std::string& path, const std::optional<std::filesystem::path>& home);
bool is_network_drive(const std::string& path);
StorageInfo check_project_storage(const std::string& path);

// Names of the items whose evicted placeholders ("." + name + ".icloud") lie
// directly in the folder, in listing order.
std::vector<std::string> list_icloud_placeholders(const std::filesystem::path& folder);
bool check_icloud_eviction(const std::string& path);

}  // namespace velna
