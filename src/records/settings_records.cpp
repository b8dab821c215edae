/*
 * Reads and writes the five settings records as JSON, with the same four functions for each:
 * compact text, pretty text, a read of a whole text and a read of an already parsed value. The
 * functions hold no rules of their own. Keys and fallbacks come from the json_desc overloads in
 * the header, so an edit there changes all four forms of a record together.
 */
#include "records/settings_records.hpp"

namespace velna {

std::string serialize_checkpoint_pruning_settings(const CheckpointPruningSettings& s) {
  return json::to_compact(s);
}
std::string serialize_checkpoint_pruning_settings_pretty(const CheckpointPruningSettings& s) {
  return json::to_pretty(s);
}
Result<CheckpointPruningSettings> deserialize_checkpoint_pruning_settings(std::string_view text) {
  return json::from_text<CheckpointPruningSettings>(text);
}
// Starts from a parsed value, so a settings object nested in a larger one can be read without
// first being turned back into text.
Result<CheckpointPruningSettings> checkpoint_pruning_from_value(const json::Value& v) {
  return json::from_value<CheckpointPruningSettings>(v);
}

std::string serialize_proposal_pruning_settings(const ProposalPruningSettings& s) { return json::to_compact(s); }
std::string serialize_proposal_pruning_settings_pretty(const ProposalPruningSettings& s) {
  return json::to_pretty(s);
}
Result<ProposalPruningSettings> deserialize_proposal_pruning_settings(std::string_view text) {
  return json::from_text<ProposalPruningSettings>(text);
}
Result<ProposalPruningSettings> proposal_pruning_from_value(const json::Value& v) {
  return json::from_value<ProposalPruningSettings>(v);
}

std::string serialize_version_pruning_settings(const VersionPruningSettings& s) { return json::to_compact(s); }
std::string serialize_version_pruning_settings_pretty(const VersionPruningSettings& s) {
  return json::to_pretty(s);
}
Result<VersionPruningSettings> deserialize_version_pruning_settings(std::string_view text) {
  return json::from_text<VersionPruningSettings>(text);
}
// As strict as the text read: a caller who changes one limit still has to pass the other five
// members.
Result<VersionPruningSettings> version_pruning_settings_from_value(const json::Value& v) {
  return json::from_value<VersionPruningSettings>(v);
}

std::string serialize_auto_versioning_settings(const AutoVersioningSettings& s) { return json::to_compact(s); }
std::string serialize_auto_versioning_settings_pretty(const AutoVersioningSettings& s) {
  return json::to_pretty(s);
}
// A partial object is enough: {"interval_minutes":10} gives 10 minutes, with snapshot_on_proposal
// true and the other two switches false.
Result<AutoVersioningSettings> deserialize_auto_versioning_settings(std::string_view text) {
  return json::from_text<AutoVersioningSettings>(text);
}
Result<AutoVersioningSettings> auto_versioning_from_value(const json::Value& v) {
  return json::from_value<AutoVersioningSettings>(v);
}

std::string serialize_simple_version_pruning_settings(const SimpleVersionPruningSettings& s) {
  return json::to_compact(s);
}
std::string serialize_simple_version_pruning_settings_pretty(const SimpleVersionPruningSettings& s) {
  return json::to_pretty(s);
}
Result<SimpleVersionPruningSettings> deserialize_simple_version_pruning_settings(std::string_view text) {
  return json::from_text<SimpleVersionPruningSettings>(text);
}
Result<SimpleVersionPruningSettings> simple_version_pruning_from_value(const json::Value& v) {
  return json::from_value<SimpleVersionPruningSettings>(v);
}

}  // namespace velna
