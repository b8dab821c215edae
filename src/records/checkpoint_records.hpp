#pragma once
// Records of project checkpoints: the summary, the whole checkpoint file, the
// checkpoint index with its baseline, the restore log, and the replies of the
// checkpoint commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"

namespace velna {

enum class CheckpointTrigger { Manual, PreAccept };

// The summary of one checkpoint, as kept in the checkpoint index.
struct Checkpoint {
  std::string id;
  DateTime timestamp;
  CheckpointTrigger trigger = CheckpointTrigger::Manual;
  std::optional<std::string> description;
  std::uint64_t file_count = 0;  // the number of entries of the checkpoint's file_states
  bool operator==(const Checkpoint&) const = default;
};

// One whole checkpoint: project-relative path to the file's text.
struct CheckpointData {
  std::string id;
  DateTime timestamp;
  CheckpointTrigger trigger = CheckpointTrigger::Manual;
  std::optional<std::string> description;
  std::map<std::string, std::string> file_states;
  bool operator==(const CheckpointData&) const = default;
};

struct CheckpointIndex {
  std::vector<Checkpoint> checkpoints;  // newest first
  // The checkpoint that uncheckpointed changes are measured against.
  std::optional<std::string> baseline_checkpoint_id;
  bool operator==(const CheckpointIndex&) const = default;
};

// One entry of the restore log: files restored from a checkpoint.
struct RestoreEvent {
  std::string id;
  DateTime timestamp;
  std::string checkpoint_id;
  DateTime checkpoint_timestamp;
  std::vector<std::string> files_restored;
  bool operator==(const RestoreEvent&) const = default;
};

struct RestoreEventsStorage {
  std::vector<RestoreEvent> events;  // newest first
  bool operator==(const RestoreEventsStorage&) const = default;
};

// ---------------------------------------------------------------- replies

enum class CheckpointDiffStatus { Modified, Deleted, Created };

// One file that differs between a checkpoint and the next older one.
struct CheckpointDiffEntry {
  std::string file_path;
  CheckpointDiffStatus status = CheckpointDiffStatus::Modified;
  std::optional<std::string> checkpoint_content;  // none for a deleted file
  std::optional<std::string> current_content;     // none for a created file
};

// One file that differs, by name only: the page asks for the texts of the
// file it opens, so a comparison of thousands of notes never carries them all.
struct CheckpointChange {
  std::string file_path;
  CheckpointDiffStatus status = CheckpointDiffStatus::Modified;
  bool operator==(const CheckpointChange&) const = default;
};

struct CheckpointStats {
  std::uint64_t total_count = 0;
  std::uint64_t total_size_bytes = 0;
  std::optional<std::string> oldest_timestamp;  // "+00:00" date-time text
  std::optional<std::string> newest_timestamp;
};

struct UncheckpointedChanges {
  std::vector<std::string> files_modified;
  std::vector<std::string> files_created;
  std::vector<std::string> files_deleted;
  std::string since_checkpoint_id;
  std::string since_timestamp;  // "+00:00" date-time text
};

// ---------------------------------------------------------------- JSON form

constexpr auto json_desc(json::Type<CheckpointTrigger>) {
  return json::enumeration<CheckpointTrigger>(
      "CheckpointTrigger",
      {{CheckpointTrigger::Manual, "manual"}, {CheckpointTrigger::PreAccept, "pre_accept"}});
}

constexpr auto json_desc(json::Type<Checkpoint>) {
  return json::record<Checkpoint>("Checkpoint", json::field("id", &Checkpoint::id),
                                  json::field("timestamp", &Checkpoint::timestamp),
                                  json::field("trigger", &Checkpoint::trigger),
                                  json::field("description", &Checkpoint::description).omit_none(),
                                  json::field("file_count", &Checkpoint::file_count));
}

constexpr auto json_desc(json::Type<CheckpointData>) {
  return json::record<CheckpointData>(
      "CheckpointData", json::field("id", &CheckpointData::id),
      json::field("timestamp", &CheckpointData::timestamp),
      json::field("trigger", &CheckpointData::trigger),
      json::field("description", &CheckpointData::description).omit_none(),
      json::field("file_states", &CheckpointData::file_states));
}

constexpr auto json_desc(json::Type<CheckpointIndex>) {
  return json::record<CheckpointIndex>(
      "CheckpointIndex",
      json::field("checkpoints", &CheckpointIndex::checkpoints).or_default([] {
        return std::vector<Checkpoint>{};
      }),
      // A default rather than plain none, so the array form may end before it.
      json::field("baseline_checkpoint_id", &CheckpointIndex::baseline_checkpoint_id).or_default([] {
        return std::optional<std::string>{};
      }));
}

constexpr auto json_desc(json::Type<RestoreEvent>) {
  return json::record<RestoreEvent>(
      "RestoreEvent", json::field("id", &RestoreEvent::id),
      json::field("timestamp", &RestoreEvent::timestamp),
      json::field("checkpoint_id", &RestoreEvent::checkpoint_id),
      json::field("checkpoint_timestamp", &RestoreEvent::checkpoint_timestamp),
      json::field("files_restored", &RestoreEvent::files_restored));
}

constexpr auto json_desc(json::Type<RestoreEventsStorage>) {
  return json::record<RestoreEventsStorage>(
      "RestoreEventsStorage", json::field("events", &RestoreEventsStorage::events).or_default([] {
        return std::vector<RestoreEvent>{};
      }));
}

constexpr auto json_desc(json::Type<CheckpointDiffStatus>) {
  return json::enumeration<CheckpointDiffStatus>("CheckpointDiffStatus",
                                                 {{CheckpointDiffStatus::Modified, "modified"},
                                                  {CheckpointDiffStatus::Deleted, "deleted"},
                                                  {CheckpointDiffStatus::Created, "created"}});
}

constexpr auto json_desc(json::Type<CheckpointDiffEntry>) {
  return json::record<CheckpointDiffEntry>(
      "CheckpointDiffEntry", json::field("file_path", &CheckpointDiffEntry::file_path),
      json::field("status", &CheckpointDiffEntry::status),
      json::field("checkpoint_content", &CheckpointDiffEntry::checkpoint_content),
      json::field("current_content", &CheckpointDiffEntry::current_content));
}

constexpr auto json_desc(json::Type<CheckpointChange>) {
  return json::record<CheckpointChange>("CheckpointChange", json::field("file_path", &CheckpointChange::file_path),
                                        json::field("status", &CheckpointChange::status));
}

constexpr auto json_desc(json::Type<CheckpointStats>) {
  return json::record<CheckpointStats>(
      "CheckpointStats", json::field("total_count", &CheckpointStats::total_count),
      json::field("total_size_bytes", &CheckpointStats::total_size_bytes),
      json::field("oldest_timestamp", &CheckpointStats::oldest_timestamp),
      json::field("newest_timestamp", &CheckpointStats::newest_timestamp));
}

constexpr auto json_desc(json::Type<UncheckpointedChanges>) {
  return json::record<UncheckpointedChanges>(
      "UncheckpointedChanges",
      json::field("files_modified", &UncheckpointedChanges::files_modified),
      json::field("files_created", &UncheckpointedChanges::files_created),
      json::field("files_deleted", &UncheckpointedChanges::files_deleted),
      json::field("since_checkpoint_id", &UncheckpointedChanges::since_checkpoint_id),
      json::field("since_timestamp", &UncheckpointedChanges::since_timestamp));
}

// ---------------------------------------------------------------- operations

std::string serialize_checkpoint(const Checkpoint& checkpoint);  // compact
std::string serialize_checkpoint_pretty(const Checkpoint& checkpoint);
Result<Checkpoint> deserialize_checkpoint(std::string_view text);

std::string serialize_checkpoint_data(const CheckpointData& data);  // compact
std::string serialize_checkpoint_data_pretty(const CheckpointData& data);
Result<CheckpointData> deserialize_checkpoint_data(std::string_view text);

std::string serialize_checkpoint_index_pretty(const CheckpointIndex& index);
Result<CheckpointIndex> deserialize_checkpoint_index(std::string_view text);

std::string serialize_checkpoint_trigger(CheckpointTrigger trigger);  // the JSON string, quoted
Result<CheckpointTrigger> deserialize_checkpoint_trigger(std::string_view text);

std::string serialize_restore_event(const RestoreEvent& event);  // compact
std::string serialize_restore_event_pretty(const RestoreEvent& event);
Result<RestoreEvent> deserialize_restore_event(std::string_view text);

std::string serialize_restore_events_storage_pretty(const RestoreEventsStorage& storage);
Result<RestoreEventsStorage> deserialize_restore_events_storage(std::string_view text);

// Replies, compact.
std::string serialize_checkpoint_diff_status(CheckpointDiffStatus status);
std::string serialize_checkpoint_diff_entry(const CheckpointDiffEntry& entry);
std::string serialize_checkpoint_stats(const CheckpointStats& stats);
std::string serialize_uncheckpointed_changes(const UncheckpointedChanges& changes);
// List replies: a JSON array of the element texts, in list order.
std::string serialize_checkpoint_list(const std::vector<Checkpoint>& checkpoints);
std::string serialize_restore_event_list(const std::vector<RestoreEvent>& events);
std::string serialize_checkpoint_diff(const std::vector<CheckpointDiffEntry>& entries);
// Replies that may hold no record answer the text null.
std::string serialize_optional_checkpoint_data(const std::optional<CheckpointData>& data);
std::string serialize_optional_uncheckpointed_changes(
    const std::optional<UncheckpointedChanges>& changes);

}  // namespace velna
