#pragma once
// Finds project folders of this system below a folder: bounded in depth and
// in the number of finds.
#include <filesystem>
#include <string>

#include "records/project_file_records.hpp"
#include "support/result.hpp"

namespace velna {

Result<NestedProjectScan> scan_for_nested_projects(const std::string& path);

// The recursive step: examines `folder` at `depth` below `root`.
void scan_nested_projects_in(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
                             NestedProjectScan& scan);

}  // namespace velna
