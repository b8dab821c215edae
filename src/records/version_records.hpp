/*
 * Declares the value records of a version history and, beside them, how each becomes JSON. Records
 * go through constexpr descriptions that pair key names with members or enumerators, while the
 * source variant has its own write and read functions. FileVersion and NamedVersion values sit
 * inside index records that are stored as files, events sit inside a feed, and the remaining
 * structs are only written as replies. Stored data comes back through functions returning a
 * Result, so a failed read is separate from an empty history. The key and enumerator strings are
 * the stored format: changing one changes what existing files must contain.
 */
#pragma once
// Records of per-file version history, user-named versions and the activity
// feed, and the replies of the version commands.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/json/codec.hpp"

namespace velna {

// Who made a version or an activity event. Written as an object tagged by
// "type" ("human", "ai" or "system"); a system source carries nothing else.
struct VersionSourceHuman {
  std::string id;
  std::string name;
  // Compares member by member in declaration order, so a field added later takes part in equality
  // without further work.
  bool operator==(const VersionSourceHuman&) const = default;
};
struct VersionSourceAi {
  // The same members as the human source; inside the variant only the active alternative, and in
  // JSON only the type tag, tells the two apart.
  std::string id;
  std::string name;
  bool operator==(const VersionSourceAi&) const = default;
};
// Having no members, any two of these are equal, so two variants that both hold this alternative
// also compare equal.
struct VersionSourceSystem {
  bool operator==(const VersionSourceSystem&) const = default;
};
using VersionSource = std::variant<VersionSourceHuman, VersionSourceAi, VersionSourceSystem>;

// A deep copy: the same variant with copies of its id and name.
VersionSource clone_version_source(const VersionSource& source);

// JSON carries the strings from this enum's description further down, not these positions. A new
// enumerator needs a row there as well.
enum class VersionTrigger {
  FileCreated,
  ProposalAccepted,
  SessionEnd,
  DirectEdit,
  Restore,
  ExternalChange,
  AutoInterval,
};

// One recorded state of one file.
struct FileVersion {
  // NamedVersion and ActivityEvent refer to a version by an id of this kind rather than holding
  // the record itself.
  std::string version_id;
  // Repeated in each version even though an index belongs to one file, so a version sent alone or
  // in a list still says which file it describes.
  std::string file_path;
  std::optional<std::string> parent_version;  // the file's newest version before this one
  // A default-constructed record starts with the variant's first alternative, a human source with
  // empty id and name, so code that builds a version must set this itself.
  VersionSource source;
  // The initializer keeps a record built in code from holding an indeterminate enum value; it is
  // no evidence that an edit took place.
  VersionTrigger trigger = VersionTrigger::DirectEdit;
  // Versions with equal text share one hash and so one blob. If a file goes from text A to B and
  // back to A, three versions name two blobs, and deleting the blob of A takes the text from both
  // the first and the third.
  std::string content_hash;  // also names the text's blob in the content store
  // Only on versions recorded by an accepted proposal: the hash before the change.
  std::optional<std::string> before_content_hash;
  DateTime timestamp;
  std::optional<std::string> description;
  std::optional<std::string> proposal_id;
  bool operator==(const FileVersion&) const = default;
};

// A name the user gave to one version of one file.
struct NamedVersion {
  // Identifies the name itself; the version it points at is given by file_path and version_id.
  std::string id;
  std::string file_path;
  std::string version_id;
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> color;
  DateTime created_at;
  bool operator==(const NamedVersion&) const = default;
};

// ProposalAccepted also exists in VersionTrigger, with the same JSON string. The scoped enums keep
// the two apart in C++, but in JSON only the key, activity_type or trigger, does.
enum class ActivityType {
  VersionCreated,
  FileRestored,
  NamedVersionCreated,
  ProposalAccepted,
  ProposalRejected,
};

// One shape serves all the event types, so the references to a file, a version and a proposal are
// optional. Check each before use instead of inferring its presence from activity_type.
struct ActivityEvent {
  std::string id;
  ActivityType activity_type = ActivityType::VersionCreated;
  DateTime timestamp;
  std::optional<std::string> file_path;
  std::optional<std::string> version_id;
  std::optional<std::string> proposal_id;
  VersionSource source;
  std::string description;
  bool operator==(const ActivityEvent&) const = default;
};

// The stored files; each list is kept newest first.
struct FileVersionIndex {
  // A new version belongs at the front: after v1, v2 and v3 the list reads v3, v2, v1. The front
  // element is then the latest version and becomes the parent of the next one.
  std::vector<FileVersion> versions;
  // The file's path, kept (and written) only in a version folder named by
  // the path's hash: one whose percent-encoded name would not fit a name.
  std::optional<std::string> file_path;
  bool operator==(const FileVersionIndex&) const = default;
};
// The list sits under a key of an object, so the stored text is an object and not the bare array
// that the list functions below work with.
struct NamedVersionsIndex {
  std::vector<NamedVersion> named_versions;
  bool operator==(const NamedVersionsIndex&) const = default;
};
struct ActivityFeed {
  std::vector<ActivityEvent> events;
  bool operator==(const ActivityFeed&) const = default;
};

// ---------------------------------------------------------------- replies

struct VersionStats {
  // Each count starts at zero, so a caller can add to a fresh value while it walks the history,
  // and an empty history needs no special case.
  std::uint64_t total_versions = 0;
  std::uint64_t unique_content_files = 0;
  std::uint64_t total_size_bytes = 0;
  std::uint64_t files_with_history = 0;
  std::uint64_t named_versions_count = 0;
};

struct WorkingChanges {
  std::vector<std::string> files_modified;
  std::vector<std::string> files_new;
  std::vector<std::string> files_deleted;
};

struct VersionPruneResult {
  std::uint64_t versions_deleted = 0;
  std::uint64_t content_files_deleted = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t versions_remaining = 0;
  std::optional<std::string> warning;
};

// ---------------------------------------------------------------- JSON form

void write_json(json::Writer& w, const VersionSource& source);
// VersionSource is an alias of std::variant, but argument-dependent lookup still reaches this
// namespace through the types of its alternatives. Moving these overloads to another namespace
// could hide them from the codec's templates.
bool read_json(json::TextReader& r, VersionSource& out);

// Each of the seven enumerators has exactly one row. Renaming an enumerator leaves stored files
// alone; changing its string does not.
constexpr auto json_desc(json::Type<VersionTrigger>) {
  return json::enumeration<VersionTrigger>("VersionTrigger",
                                           {{VersionTrigger::FileCreated, "file_created"},
                                            {VersionTrigger::ProposalAccepted, "proposal_accepted"},
                                            {VersionTrigger::SessionEnd, "session_end"},
                                            {VersionTrigger::DirectEdit, "direct_edit"},
                                            {VersionTrigger::Restore, "restore"},
                                            {VersionTrigger::ExternalChange, "external_change"},
                                            {VersionTrigger::AutoInterval, "auto_interval"}});
}

// The strings are independent of the C++ spelling: FileRestored is stored as file_restored, while
// the matching version trigger is stored as restore.
constexpr auto json_desc(json::Type<ActivityType>) {
  return json::enumeration<ActivityType>(
      "ActivityType", {{ActivityType::VersionCreated, "version_created"},
                       {ActivityType::FileRestored, "file_restored"},
                       {ActivityType::NamedVersionCreated, "named_version_created"},
                       {ActivityType::ProposalAccepted, "proposal_accepted"},
                       {ActivityType::ProposalRejected, "proposal_rejected"}});
}

// Of the optional members only before_content_hash is marked omit_none, so a version without it
// has no such key. The other optional members lack that mark and keep their keys when empty.
constexpr auto json_desc(json::Type<FileVersion>) {
  return json::record<FileVersion>(
      "FileVersion", json::field("version_id", &FileVersion::version_id),
      json::field("file_path", &FileVersion::file_path),
      json::field("parent_version", &FileVersion::parent_version),
      json::field("source", &FileVersion::source), json::field("trigger", &FileVersion::trigger),
      json::field("content_hash", &FileVersion::content_hash),
      json::field("before_content_hash", &FileVersion::before_content_hash).omit_none(),
      json::field("timestamp", &FileVersion::timestamp),
      json::field("description", &FileVersion::description),
      json::field("proposal_id", &FileVersion::proposal_id));
}

// Neither label nor color is marked omit_none, so both keys belong to the written form whether or
// not the user chose a value.
constexpr auto json_desc(json::Type<NamedVersion>) {
  return json::record<NamedVersion>(
      "NamedVersion", json::field("id", &NamedVersion::id),
      json::field("file_path", &NamedVersion::file_path),
      json::field("version_id", &NamedVersion::version_id), json::field("name", &NamedVersion::name),
      json::field("label", &NamedVersion::label), json::field("color", &NamedVersion::color),
      json::field("created_at", &NamedVersion::created_at));
}

constexpr auto json_desc(json::Type<ActivityEvent>) {
  return json::record<ActivityEvent>(
      "ActivityEvent", json::field("id", &ActivityEvent::id),
      json::field("activity_type", &ActivityEvent::activity_type),
      json::field("timestamp", &ActivityEvent::timestamp),
      json::field("file_path", &ActivityEvent::file_path),
      json::field("version_id", &ActivityEvent::version_id),
      json::field("proposal_id", &ActivityEvent::proposal_id),
      json::field("source", &ActivityEvent::source),
      json::field("description", &ActivityEvent::description));
}

// Both keys have defaults, so an object without them reads as an index with no versions and no
// path. The omit_none on file_path pairs with its default: the key that is left out for an
// ordinary folder reads back as none.
constexpr auto json_desc(json::Type<FileVersionIndex>) {
  return json::record<FileVersionIndex>(
      "FileVersionIndex",
      json::field("versions", &FileVersionIndex::versions).or_default([] { return std::vector<FileVersion>{}; }),
      json::field("file_path", &FileVersionIndex::file_path).omit_none().or_default([] {
        return std::optional<std::string>{};
      }));
}

constexpr auto json_desc(json::Type<NamedVersionsIndex>) {
  return json::record<NamedVersionsIndex>(
      "NamedVersionsIndex",
      json::field("named_versions", &NamedVersionsIndex::named_versions).or_default([] {
        // The default is a function, so each read that needs it gets a fresh empty list.
        return std::vector<NamedVersion>{};
      }));
}

constexpr auto json_desc(json::Type<ActivityFeed>) {
  return json::record<ActivityFeed>(
      "ActivityFeed",
      json::field("events", &ActivityFeed::events).or_default([] { return std::vector<ActivityEvent>{}; }));
}

// No field has a default here, unlike in the stored indexes: this record is only written, and no
// deserialize function is declared for it.
constexpr auto json_desc(json::Type<VersionStats>) {
  return json::record<VersionStats>(
      "VersionStats", json::field("total_versions", &VersionStats::total_versions),
      json::field("unique_content_files", &VersionStats::unique_content_files),
      json::field("total_size_bytes", &VersionStats::total_size_bytes),
      json::field("files_with_history", &VersionStats::files_with_history),
      json::field("named_versions_count", &VersionStats::named_versions_count));
}

constexpr auto json_desc(json::Type<WorkingChanges>) {
  return json::record<WorkingChanges>("WorkingChanges",
                                      json::field("files_modified", &WorkingChanges::files_modified),
                                      json::field("files_new", &WorkingChanges::files_new),
                                      json::field("files_deleted", &WorkingChanges::files_deleted));
}

// The warning has no omit_none, so its key stays in the reply even when there is nothing to warn
// about.
constexpr auto json_desc(json::Type<VersionPruneResult>) {
  return json::record<VersionPruneResult>(
      "VersionPruneResult", json::field("versions_deleted", &VersionPruneResult::versions_deleted),
      json::field("content_files_deleted", &VersionPruneResult::content_files_deleted),
      json::field("bytes_freed", &VersionPruneResult::bytes_freed),
      json::field("versions_remaining", &VersionPruneResult::versions_remaining),
      json::field("warning", &VersionPruneResult::warning));
}

// ---------------------------------------------------------------- stored files

std::string serialize_file_version_index_pretty(const FileVersionIndex& index);
// Takes the index object, with its versions key, and not a bare array of versions; for that there
// is deserialize_file_version_list.
Result<FileVersionIndex> deserialize_file_version_index(std::string_view text);
std::string serialize_named_versions_index_pretty(const NamedVersionsIndex& index);
Result<NamedVersionsIndex> deserialize_named_versions_index(std::string_view text);
std::string serialize_activity_feed_pretty(const ActivityFeed& feed);
Result<ActivityFeed> deserialize_activity_feed(std::string_view text);

// Single values and lists read from JSON text.
Result<FileVersion> deserialize_file_version(std::string_view text);
Result<NamedVersion> deserialize_named_version(std::string_view text);
Result<ActivityEvent> deserialize_activity_event(std::string_view text);
Result<VersionSource> deserialize_version_source(std::string_view text);
// The text is a JSON string, quotes included: "restore" in quotes gives VersionTrigger::Restore,
// while the bare word is not valid JSON.
Result<VersionTrigger> deserialize_version_trigger(std::string_view text);
Result<ActivityType> deserialize_activity_type(std::string_view text);
// Expects an array at the top level, the form that serialize_file_version_list writes.
Result<std::vector<FileVersion>> deserialize_file_version_list(std::string_view text);
Result<std::vector<NamedVersion>> deserialize_named_version_list(std::string_view text);
Result<std::vector<ActivityEvent>> deserialize_activity_event_list(std::string_view text);

// ---------------------------------------------------------------- writers of single records

std::string serialize_file_version_compact(const FileVersion& version);
std::string serialize_named_version(const NamedVersion& named);  // compact
// The pretty and compact writers differ in layout only, so deserialize_named_version can take the
// text of either.
std::string serialize_named_version_pretty(const NamedVersion& named);
std::string serialize_activity_event(const ActivityEvent& event);  // compact
std::string serialize_activity_event_pretty(const ActivityEvent& event);
std::string serialize_version_source(const VersionSource& source);  // compact

// ---------------------------------------------------------------- replies (compact)

std::string serialize_file_version_list(const std::vector<FileVersion>& versions);
// `get_latest_version` of a file without versions answers the text null.
std::string serialize_optional_file_version(const std::optional<FileVersion>& version);
std::string serialize_named_version_list(const std::vector<NamedVersion>& named);
std::string serialize_activity_event_list(const std::vector<ActivityEvent>& events);
std::string serialize_version_stats(const VersionStats& stats);
std::string serialize_working_changes(const WorkingChanges& changes);
std::string serialize_version_prune_result(const VersionPruneResult& result);

}  // namespace velna
