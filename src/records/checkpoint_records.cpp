/*
 * Turns checkpoint and restore-log records into JSON text and back. The functions hand their
 * record to the generic JSON codec, which follows the json_desc descriptions in the header, so a
 * change of member names or defaults belongs there and not here. Pretty and compact forms carry
 * the same members and differ in layout. Readers return a Result, so malformed text comes back as
 * a failure for the caller to handle. No state is kept between calls.
 */
#include "records/checkpoint_records.hpp"

namespace velna {

std::string serialize_checkpoint(const Checkpoint& checkpoint) { return json::to_compact(checkpoint); }

std::string serialize_checkpoint_pretty(const Checkpoint& checkpoint) {
  return json::to_pretty(checkpoint);
}

Result<Checkpoint> deserialize_checkpoint(std::string_view text) {
  return json::from_text<Checkpoint>(text);
}

std::string serialize_checkpoint_data(const CheckpointData& data) { return json::to_compact(data); }

std::string serialize_checkpoint_data_pretty(const CheckpointData& data) {
  // A checkpoint holds every Markdown text of the project: reserve once.
  size_t size = 256;
  // An estimate per entry: the path, the text, a sixteenth of the text as room for escapes such as
  // line breaks, and 16 bytes for quotes and layout. A 10-byte path with a 1600-byte text adds 10
  // + 1600 + 100 + 16 = 1726, for a total of 1982 with the starting 256. Text with denser escapes
  // can exceed it.
  for (const auto& [path, text] : data.file_states) size += path.size() + text.size() + text.size() / 16 + 16;
  return json::to_pretty(data, size);
}

Result<CheckpointData> deserialize_checkpoint_data(std::string_view text) {
  return json::from_text<CheckpointData>(text);
}

std::string serialize_checkpoint_index_pretty(const CheckpointIndex& index) {
  return json::to_pretty(index);
}

// Both members have defaults, so an object without them reads as an empty index with no baseline.
Result<CheckpointIndex> deserialize_checkpoint_index(std::string_view text) {
  return json::from_text<CheckpointIndex>(text);
}

std::string serialize_checkpoint_trigger(CheckpointTrigger trigger) {
  return json::to_compact(trigger);
}

// Expects JSON text, so the word must come with its quotes: "manual" reads, the bare word does
// not.
Result<CheckpointTrigger> deserialize_checkpoint_trigger(std::string_view text) {
  return json::from_text<CheckpointTrigger>(text);
}

std::string serialize_restore_event(const RestoreEvent& event) { return json::to_compact(event); }

std::string serialize_restore_event_pretty(const RestoreEvent& event) {
  return json::to_pretty(event);
}

Result<RestoreEvent> deserialize_restore_event(std::string_view text) {
  return json::from_text<RestoreEvent>(text);
}

std::string serialize_restore_events_storage_pretty(const RestoreEventsStorage& storage) {
  return json::to_pretty(storage);
}

// A missing events member reads as an empty log, not as an error.
Result<RestoreEventsStorage> deserialize_restore_events_storage(std::string_view text) {
  return json::from_text<RestoreEventsStorage>(text);
}

std::string serialize_checkpoint_diff_status(CheckpointDiffStatus status) {
  return json::to_compact(status);
}

// A side without content is still written, as null, unlike a checkpoint's description, which is
// left out when there is none.
std::string serialize_checkpoint_diff_entry(const CheckpointDiffEntry& entry) {
  return json::to_compact(entry);
}

std::string serialize_checkpoint_stats(const CheckpointStats& stats) { return json::to_compact(stats); }

std::string serialize_uncheckpointed_changes(const UncheckpointedChanges& changes) {
  return json::to_compact(changes);
}

std::string serialize_checkpoint_list(const std::vector<Checkpoint>& checkpoints) {
  return json::to_compact(checkpoints);
}

// A bare array, without the events object that wraps the list in the stored log.
std::string serialize_restore_event_list(const std::vector<RestoreEvent>& events) {
  return json::to_compact(events);
}

std::string serialize_checkpoint_diff(const std::vector<CheckpointDiffEntry>& entries) {
  return json::to_compact(entries);
}

std::string serialize_optional_checkpoint_data(const std::optional<CheckpointData>& data) {
  return json::to_compact(data);
}

std::string serialize_optional_uncheckpointed_changes(
    const std::optional<UncheckpointedChanges>& changes) {
  return json::to_compact(changes);
}

}  // namespace velna
