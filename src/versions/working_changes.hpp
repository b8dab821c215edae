#pragma once
// Which Markdown files changed since their newest version, have none yet, or
// have history but are gone. Reads only; nothing is written.
#include <filesystem>
#include <string>
#include <vector>

#include "records/version_records.hpp"
#include "support/result.hpp"

namespace velna {

// The three sorted lists. "Failed to read directory: {}", "Failed to read
// entry: {}" and the errors of list_versioned_files; a file whose text or
// index cannot be read is passed over.
Result<WorkingChanges> compute_working_changes(const std::filesystem::path& root);

}  // namespace velna
