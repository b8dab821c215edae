#pragma once
// The assistant's read records, ".velna_reads.json" in the project root: for
// each file the assistant's connector has read, when it read it, the content
// hash and the text. Shared with the connector through the lock-directory
// protocol: every change goes through update_reads, which holds the file's
// lock directory from the load to the save, so a record the connector writes
// meanwhile is never lost. Callers ignore the outcome: an accept or a rename
// never fails because of these records.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/proposal_records.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr const char* kReadsFileName = ".velna_reads.json";

// What to do when there is no reads file yet.
enum class WhenNoReadsFile { Skip, StartEmpty };

// The one read-modify-write of the reads file: takes its lock directory (up
// to 10 s), loads the records (a file with malformed records keeps the clean
// ones, the original is copied to its ".corrupt." name), runs `edit`, and
// writes the set atomically when edit returns true (or when records were set
// aside). A file that cannot be read is never written. A lock that cannot be
// taken prints "Warning: Could not write {} (locked), will retry later" and
// the update is dropped. Takes no AppState lock.
Status update_reads(const std::filesystem::path& root, WhenNoReadsFile when_missing,
                    const std::function<bool(FileReadsMap&)>& edit);

// A fresh record of the path (read_at now, "+00:00" form; the content hash of
// the text with CR LF folded; the text as given), replacing any earlier one.
// The reads file gets the hidden attribute.
Status record_file_read(const std::filesystem::path& root, const std::string& path, const std::string& text);

// One step of a batch: a fresh record of the text, or (none) the record removed.
struct ReadRecordUpdate {
  std::string path;
  std::optional<std::string> text;
};

// The updates in order, under one lock and one write (an accept touching many
// files). Without a reads file, a batch of removals writes nothing.
Status apply_read_updates(const std::filesystem::path& root, const std::vector<ReadRecordUpdate>& updates);

// Removes the path's record. Without a reads file nothing is written.
Status remove_file_read(const std::filesystem::path& root, const std::string& path);

// Moves the record of the old path to the new path (replacing one there).
// Without a file or without a record nothing is written.
Status rename_file_read(const std::filesystem::path& root, const std::string& old_path, const std::string& new_path);

// The same for many files at once (a folder move), under one lock and one write.
Status rename_file_reads(const std::filesystem::path& root,
                         const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace velna
