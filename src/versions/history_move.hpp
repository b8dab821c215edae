#pragma once
// Carrying a file's version history to its new path after a rename or move.
// No lock; runs on the command thread.
#include <cstddef>
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace velna {

// Moves the records of the old path under the new one, each record's
// file_path rewritten. A history already under the new path is merged, the
// result kept newest first by timestamp; a change of letter case only renames
// the folder in place. Answers the number of records moved (0 without
// history: nothing is written). "Failed to rename version directory: {}" and
// the index errors.
Result<std::size_t> rename_version_history(const std::filesystem::path& root, const std::string& old_path,
                                           const std::string& new_path);

}  // namespace velna
