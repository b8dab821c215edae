#pragma once
// The assistant's read records, ".velna_reads.json" in the project root: for
// each file the assistant's connector has read, when it read it, the content
// hash and the text. Shared with the connector through the lock-directory
// protocol; every operation loads the file, changes it and writes it back.
// Callers ignore the outcome: a rename never fails because of these records.
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace velna {

inline constexpr const char* kReadsFileName = ".velna_reads.json";

// Moves the record of the old path to the new path (replacing one there).
// Without a file, without a record, or with a file that cannot be read,
// nothing is written.
Status rename_file_read(const std::filesystem::path& root, const std::string& old_path, const std::string& new_path);

}  // namespace velna
