// Restoring a document to a stored version's text.
#include "versions/version_restore.hpp"

#include <array>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "state/data_dirs.hpp"
#include "state/document_lock.hpp"
#include "state/document_swap.hpp"
#include "state/documents.hpp"
#include "support/pause_point.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/folder_flush.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Puts a document back to a stored version's text without losing the text it replaces. A restore
// loads the index, finds the version and reads its stored text before it locks the document. Under
// the lock it keeps the current text as a version, records the restore, and swaps the new text in
// only if the document still holds what was read. The restore record comes before the swap, so a
// failed swap has to delete it again. Callers that rewrite a document for another reason use the
// same keeping step through the two functions that load the index themselves.
constexpr std::string_view kNoBeforeContent = "This version doesn't have before content (not a proposal snapshot)";

// "%b %d at %-I:%M %p" of the UTC time, in English whatever the locale.
std::string short_utc_time(DateTime t) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = static_cast<std::time_t>(t.seconds);
  std::tm tm{};
  // gmtime_r returns null when the year doesn't fit in the tm; the full date format then stands in
  // for the short one.
  if (!::gmtime_r(&seconds, &tm)) return format_datetime_z(t);
  // Midnight and noon both show as 12: hour 0 gives 12 with AM, hour 12 gives 12 with PM, and hour
  // 13 gives 1 with PM.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  // The day is padded to two digits but the hour is not, as in "Mar 04 at 1:05 PM".
  return fmt::format("{} {:02} at {}:{:02} {}", kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_mday, hour12, tm.tm_min,
                     tm.tm_hour < 12 ? "AM" : "PM");
}

std::string_view without_restore_prefix(std::string_view text) {
  // None of these prefixes is the start of another, so their order doesn't matter. One is removed
  // per call, which is enough to stop them piling up, since restore_description puts back just
  // one.
  for (const std::string_view prefix :
       {"Restored: ", "Restored from ", "Restored to before: ", "Restored to before proposal from "}) {
    if (text.starts_with(prefix)) return text.substr(prefix.size());
  }
  return text;
}

// The text read from the document, kept unless it is the newest version.
Status keep_text(const fs::path& root, const std::string& file_path, const FileVersionIndex& index,
                 const std::string& current, const VersionClock& clock, std::string_view description) {
  // Tested before the hash, so text that isn't valid UTF-8 fails here and restore_version stops
  // before it writes the document.
  if (!is_valid_utf8(current)) return fail("Failed to read file: stream did not contain valid UTF-8");
  // Only the newest version, at the front, is compared. Text equal to an older version is recorded
  // again, so that the history shows what the document held last. The empty test must come first,
  // because front() needs an element.
  if (!index.versions.empty() && compute_content_hash(current) == index.versions.front().content_hash) return {};
  auto kept = create_version(root, file_path, current, local_user_source(), VersionTrigger::DirectEdit,
                             std::string(description), std::nullopt, clock);
  if (!kept) return kept.failure();
  return {};
}

Status keep_current_text(const fs::path& root, const std::string& file_path, const ProjectDir& dir,
                         const FileVersionIndex& index, const VersionClock& clock, std::string_view description) {
  auto current = read_document(dir, file_path);
  if (!current) {
    // Just ENOENT means there is nothing to keep. Another read error may hide text that would be
    // lost, so it goes to the caller as a failure.
    if (current.error_code() == ENOENT) return {};
    return fail(fmt::format("Failed to read file: {}", current.error()));
  }
  return keep_text(root, file_path, index, *current, clock, description);
}

}  // namespace

Status keep_current_text(const fs::path& root, const std::string& file_path, const ProjectDir& dir,
                         const VersionClock& clock, std::string_view description) {
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  // The index argument selects the overload in the anonymous namespace; without it this function
  // would call itself.
  return keep_current_text(root, file_path, dir, *index, clock, description);
}

Status keep_text_read(const fs::path& root, const std::string& file_path, const std::string& current,
                      const VersionClock& clock, std::string_view description) {
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  return keep_text(root, file_path, *index, current, clock, description);
}

// Restoring a version described as "Restored: Draft" gives "Restored: Draft" again, or "Restored
// to before: Draft" with `before` set. The version's time is used only when it has no description;
// an empty description still counts as one.
std::string restore_description(const FileVersion& old_version, bool before) {
  if (old_version.description) {
    const std::string_view rest = without_restore_prefix(*old_version.description);
    return (before ? "Restored to before: " : "Restored: ") + std::string(rest);
  }
  return (before ? "Restored to before proposal from " : "Restored from ") + short_utc_time(old_version.timestamp);
}

Result<std::optional<std::string>> read_version_before_content(const fs::path& root, const std::string& file_path,
                                                               const std::string& version_id) {
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  auto version = find_version(*index, version_id);
  if (!version) return version.failure();
  // An empty optional inside a success, so callers can tell a version without before content from
  // a failed lookup or read. restore_version treats the same case as an error.
  if (!version->before_content_hash) return std::optional<std::string>{};
  auto text = read_content(root, *version->before_content_hash);
  if (!text) return text.failure();
  return std::optional<std::string>(std::move(*text));
}

Result<FileVersion> restore_version(const fs::path& root, const std::string& file_path,
                                    const std::string& version_id, bool before, const VersionClock& clock) {
  auto dir = open_project_for_store(root);
  if (!dir) return dir.failure();
  auto index = load_version_index(root, file_path);
  if (!index) return index.failure();
  auto old_version = find_version(*index, version_id);
  if (!old_version) return old_version.failure();
  // Guards the dereference of before_content_hash in the read that follows.
  if (before && !old_version->before_content_hash) return fail(std::string(kNoBeforeContent));
  auto text = read_content(root, before ? *old_version->before_content_hash : old_version->content_hash);
  if (!text) return text.failure();

  // The lock, the read and the swap below all use this folder descriptor and name, so they act on
  // the same directory entry.
  auto target = open_document_target(*dir, file_path);
  if (!target) return fail(fmt::format("Failed to write restored content: {}", target.error()), target.error_code());
  // The document's lock from keeping its text to writing the restored one:
  // a save that comes in between waits, then finds another text and is
  // refused as stale, rather than being lost under the restored text or
  // written over it.
  auto locked = lock_document(target->dir.fd, target->name, shown_path(*dir, file_path).native());
  if (!locked) return locked.failure();
  // Used twice: its bytes are what keep_text records, and the whole value is what the swap
  // compares the document with. A missing document is a success with `present` false, and the
  // restore goes on without keeping anything.
  auto current = read_document_base_at(target->dir.fd, target->name);
  if (!current) return fail(fmt::format("Failed to read file: {}", current.error()), current.error_code());
  if (current->present) {
    if (auto kept = keep_text(root, file_path, *index, current->bytes, clock, kKeptBeforeRestore); !kept) {
      return kept.failure();
    }
  }
  pause_point("restore-kept");
  // A restore adds to the history and doesn't rewind it. With versions 1 and 2 and unsaved edits,
  // restoring version 1 leaves, from oldest to newest: 1, 2, the kept edits, and a new version
  // with the text of 1.
  auto restored = create_version(root, file_path, *text, local_user_source(), VersionTrigger::Restore,
                                 restore_description(*old_version, before), std::nullopt, clock);
  if (!restored) return restored.failure();
  // Put in place only over the text just kept: another program's text that
  // came meanwhile stays, and nothing is restored.
  auto written = replace_document_if_unchanged(target->dir.fd, target->name, *text, *current);
  // Covers two cases: the swap itself failed, or it ran and found other text. Whether `written`
  // holds a value decides which reason goes into the message.
  if (!written || *written != Swapped::Written) {
    // The document is as it was, so the history must not claim otherwise.
    (void)delete_version(root, file_path, restored->version_id);
    return fail(fmt::format("Failed to write restored content: {}",
                            written ? std::string(kChangedByAnotherProgram) : written.error()));
  }
  (void)record_file_restored(root, file_path, version_id, restored->version_id, local_user_source());
  // The document's new name and the activity feed's, before the answer.
  if (auto flushed = flush_project_folders(*dir, {folder_of(file_path), folder_of(versions_dir_rel())}); !flushed) {
    return fail(fmt::format("Failed to write restored content: {}", flushed.error()));
  }
  return restored;
}

}  // namespace velna
