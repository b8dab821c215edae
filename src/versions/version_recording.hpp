#pragma once
// Recording new versions of a file and editing single version records. Every
// call adds a record, even for an unchanged text; only the blob is shared.
// Each change holds the versions store's lock (content_store.hpp) from its
// first read to its last write.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/flush_group.hpp"
#include "records/version_records.hpp"
#include "support/result.hpp"
#include "versions/version_clock.hpp"

namespace velna {

// The author of explicit saves, restores and named versions.
VersionSource local_user_source();

// 7 lowercase hexadecimal digits from a random version-4 UUID.
std::string generate_version_id();
// A new id that no record of the list carries: `draw` is called again on a
// collision.
std::string unused_version_id(const std::vector<FileVersion>& versions,
                              const std::function<std::string()>& draw = generate_version_id);

// What is written beside a new version (its activity event): called with
// the version once it is chosen and its files are written, before they are
// flushed; what it leaves in the group is flushed together with them, before
// the version's files are renamed into place. Its own failures are its own:
// the version is recorded all the same.
using RecordAlongside = std::function<void(const FileVersion&, FlushGroup&)>;

// Stores the text and puts a new version at the front of the file's index,
// its parent the previous newest; the folders whose entries it changed are
// flushed before it answers. Errors of the content store and the index,
// unchanged; a stored blob stays when the index save fails.
Result<FileVersion> create_version(const std::filesystem::path& root, const std::string& file_path,
                                   std::string_view text, const VersionSource& source, VersionTrigger trigger,
                                   const std::optional<std::string>& description,
                                   const std::optional<std::string>& proposal_id, const VersionClock& clock = {},
                                   const RecordAlongside& alongside = {});

// As create_version for an accepted proposal's change: both texts stored,
// trigger proposal_accepted, before_content_hash set. An empty new text stands
// for a deleted or moved-away file.
Result<FileVersion> create_version_with_before(const std::filesystem::path& root, const std::string& file_path,
                                               std::string_view before_text, std::string_view after_text,
                                               const VersionSource& source,
                                               const std::optional<std::string>& description,
                                               const std::string& proposal_id, const VersionClock& clock = {});

// One version of a batch: an accepted proposal's changes are recorded
// together, each file's index written once. The id is chosen beforehand
// (choose_version_ids), so that a change that is undone later can take out
// exactly these records again.
struct NewVersion {
  std::string file_path;
  std::string version_id;
  std::optional<std::string> before_text;  // set: a proposal's change, trigger proposal_accepted
  std::string text;
  VersionTrigger trigger = VersionTrigger::ProposalAccepted;  // when there is no before text
  std::optional<std::string> description;
  std::optional<std::string> proposal_id;
  std::optional<VersionSource> source = std::nullopt;  // the batch's source when none
  // Left out when the file's newest record (of the index or the batch)
  // holds this text already: a text kept before Velna rewrites a file.
  bool unless_newest = false;
};

// For each path, in order, an id that no record of its index carries and no
// earlier choice for the same path either. An index that cannot be read gets
// an id all the same (recording into it fails later).
std::vector<std::string> choose_version_ids(const std::filesystem::path& root,
                                            const std::vector<std::string>& file_paths);

// Records the batch in order, a file's later entries newer than its earlier
// ones: each text stored once, each index loaded and saved once. Blobs and
// indexes are flushed before they are renamed into place (many at once);
// the folders whose entries changed go into `later` when given, for the
// caller to flush before it answers, and are flushed now otherwise. A file whose
// index cannot be read or saved keeps its index; the rest are recorded and the
// first error is answered. What `alongside` holds (the files a change will
// put in place once its history is recorded) is flushed with the batch's
// files, in one parallel group, and the group emptied.
Status record_versions(const std::filesystem::path& root, const std::vector<NewVersion>& batch,
                       const VersionSource& source, FlushGroup* later = nullptr, const VersionClock& clock = {},
                       FlushGroup* alongside = nullptr);

// Takes the records with these (file path, version id) out of their indexes,
// each index saved once and only when it changed; answers the first error.
Status remove_versions(const std::filesystem::path& root,
                       const std::vector<std::pair<std::string, std::string>>& versions);

// Removes every record with the id; true when one was removed (and the index
// saved), false without writing anything.
Result<bool> delete_version(const std::filesystem::path& root, const std::string& file_path,
                            const std::string& version_id);

// The newest record with the id, or "Version not found: {}".
Result<FileVersion> find_version(const FileVersionIndex& index, const std::string& version_id);

// The text of the newest record with the id: "Version not found: {}" and the
// content store's errors.
Result<std::string> read_version_content(const std::filesystem::path& root, const std::string& file_path,
                                         const std::string& version_id);

// Replaces the description of the newest record with the id (none clears it).
Result<FileVersion> set_version_description(const std::filesystem::path& root, const std::string& file_path,
                                            const std::string& version_id,
                                            const std::optional<std::string>& description);

// Removes, in place, every record whose id is the given record's.
void retain_versions_except(std::vector<FileVersion>& versions, const FileVersion& removed);

}  // namespace velna
