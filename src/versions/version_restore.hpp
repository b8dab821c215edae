#pragma once
// Putting a document back to a stored version's text, or to the text before
// an accepted proposal. A restore never destroys work: a current text that is
// not already the newest version is recorded first. The document is written
// atomically; a failed write leaves it as it was and takes the restore
// record back out of the history.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/project_dir.hpp"
#include "records/version_records.hpp"
#include "support/result.hpp"
#include "versions/version_clock.hpp"

namespace velna {

inline constexpr std::string_view kKeptBeforeRestore = "Unsaved changes kept before restore";

// Records the document's current text as a version (described as given)
// unless it is the newest version already, so that a restore, or another
// rewrite of the document by Velna, can never lose it. A missing document
// has nothing to keep; one that cannot be read as UTF-8 text cannot be kept
// ("Failed to read file: {}"), and the caller then leaves it as it is.
// Takes the versions lock.
Status keep_current_text(const std::filesystem::path& root, const std::string& file_path, const ProjectDir& dir,
                         const VersionClock& clock = {}, std::string_view description = kKeptBeforeRestore);

// The same for a text the caller read from the document itself (holding
// its lock, so that what is kept is what it will replace).
Status keep_text_read(const std::filesystem::path& root, const std::string& file_path, const std::string& current,
                      const VersionClock& clock = {}, std::string_view description = kKeptBeforeRestore);

// "Restored: {}" / "Restored from {}" (before: "Restored to before: {}" /
// "Restored to before proposal from {}"), one known restore prefix removed
// from the old description; a time is "%b %d at %-I:%M %p" in UTC.
std::string restore_description(const FileVersion& old_version, bool before);

// The text of the version's before_content_hash, none when it has none.
Result<std::optional<std::string>> read_version_before_content(const std::filesystem::path& root,
                                                               const std::string& file_path,
                                                               const std::string& version_id);

// Records the restore version and writes the document at `file_path`
// holding the document's lock (document_lock.hpp) from the keeping of its
// current text to the write, and only over that very text
// (document_swap.hpp): another program's text that came meanwhile is left in
// place ("Failed to write restored content: it was changed by another
// program meanwhile; nothing was written"). Written
// through the project folder handle (documents.hpp: links followed only
// inside, Velna's own files refused). "Version not found: {}", "This version
// doesn't have before content (not a proposal snapshot)", "Version content
// is damaged: {}" (nothing written), "Failed to read file: {}" (the current
// document cannot be kept), "Failed to write restored content: {}", and the
// store's errors.
Result<FileVersion> restore_version(const std::filesystem::path& root, const std::string& file_path,
                                    const std::string& version_id, bool before, const VersionClock& clock = {});

}  // namespace velna
