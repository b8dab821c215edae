/*
 * Defines the settings records with their defaults, their equality, their JSON descriptions and
 * the functions that convert them. The member initialisers do double duty: they fill a
 * default-built record, and defaulted() reads them again when a key is absent. Text reads and
 * value reads use the same json_desc, so both apply the same defaults.
 */
#pragma once
// The user's limits for pruning and automatic versioning: five small value
// records that travel inside the preferences. The default member values are
// the record defaults; four of the records also fill an absent key with its
// default, while a present version-pruning object must name every member.
#include <cstdint>
#include <string>
#include <string_view>

#include "records/json/codec.hpp"
#include "support/result.hpp"

namespace velna {

// The unit of the size limits below (`max_size_mb`).
inline constexpr std::uint64_t kMegabyte = 1'048'576;

// Limits for checkpoints, on by default. A default-built record and one read from {} compare
// equal, since both take their values from these initialisers.
struct CheckpointPruningSettings {
  bool enabled = true;
  // Counted in kMegabyte units: 50 stands for 50 * 1'048'576 = 52'428'800 bytes. Multiply in 64
  // bits, as kMegabyte's type already ensures; a 32-bit product would wrap to 0 at 4096.
  std::uint32_t max_size_mb = 50;
  std::uint32_t max_age_days = 5;
  std::uint32_t min_checkpoints = 5;
  // Compares member by member, and a member added later is included without an edit here.
  bool operator==(const CheckpointPruningSettings&) const = default;
};

// Unlike the checkpoint limits these start switched off, so {} leaves proposal pruning disabled
// although both limits have values.
struct ProposalPruningSettings {
  bool enabled = false;
  std::uint32_t max_size_mb = 50;
  std::uint32_t max_age_days = 30;
  bool operator==(const ProposalPruningSettings&) const = default;
};

// The initialisers here serve default-built records only. This type's description has no
// fallbacks, so they do not fill gaps in JSON that is read.
struct VersionPruningSettings {
  bool enabled = true;
  std::uint32_t recent_hours = 24;
  std::uint32_t daily_retention_days = 7;
  std::uint32_t weekly_retention_weeks = 4;
  std::uint64_t max_versions_per_file = 50;
  // The default is 100 * 1'048'576 = 104'857'600 bytes. As this member is 64 bits wide, its
  // product with kMegabyte fits in 64 bits only for values below 2^44.
  std::uint64_t max_total_size_mb = 100;
  bool operator==(const VersionPruningSettings&) const = default;
};

struct AutoVersioningSettings {
  bool snapshot_on_proposal = true;
  // The three below only serve the interface.
  bool interval_enabled = false;
  // Held apart from interval_enabled, so switching the interval off does not lose the chosen
  // number.
  std::uint32_t interval_minutes = 5;
  bool on_every_save = false;
  bool operator==(const AutoVersioningSettings&) const = default;
};

// Stored and returned for the interface only; nothing in the back end reads it.
struct SimpleVersionPruningSettings {
  // Each limit has its own switch, so a limit keeps its value while switched off. Both start off,
  // with 30 days and 10 versions already filled in.
  bool max_age_enabled = false;
  std::uint32_t max_age_days = 30;
  bool max_count_enabled = false;
  // 32 bits wide, while the member of the same name in VersionPruningSettings has 64; check the
  // range when copying from there to here.
  std::uint32_t max_versions_per_file = 10;
  bool operator==(const SimpleVersionPruningSettings&) const = default;
};

namespace settings_detail {
// Every absent member takes the value a default-built record holds.
template <class Rec, class T>
constexpr auto defaulted(std::string_view key, T Rec::*ptr) {
  // The fallback builds a fresh Rec when it is called and picks out the one member, which keeps
  // the initialisers the single source of defaults. For max_age_days it yields 5 with
  // CheckpointPruningSettings and 30 with ProposalPruningSettings.
  return json::field(key, ptr).or_default([ptr] { return Rec{}.*ptr; });
}
}  // namespace settings_detail

constexpr auto json_desc(json::Type<CheckpointPruningSettings>) {
  using R = CheckpointPruningSettings;
  using settings_detail::defaulted;
  // The key strings are the stored format and are independent of the member names. Renaming a key
  // cuts off values already saved under the old one.
  return json::record<R>("CheckpointPruningSettings", defaulted("enabled", &R::enabled),
                         defaulted("max_size_mb", &R::max_size_mb), defaulted("max_age_days", &R::max_age_days),
                         defaulted("min_checkpoints", &R::min_checkpoints));
}

constexpr auto json_desc(json::Type<ProposalPruningSettings>) {
  using R = ProposalPruningSettings;
  using settings_detail::defaulted;
  // {"enabled":true} therefore reads as enabled with 50 megabytes and 30 days.
  return json::record<R>("ProposalPruningSettings", defaulted("enabled", &R::enabled),
                         defaulted("max_size_mb", &R::max_size_mb), defaulted("max_age_days", &R::max_age_days));
}

constexpr auto json_desc(json::Type<VersionPruningSettings>) {
  using R = VersionPruningSettings;
  // Plain fields without a fallback: if max_total_size_mb is absent the read fails and does not go
  // on with 100. A member added here without a default would make objects stored earlier
  // unreadable.
  return json::record<R>("VersionPruningSettings", json::field("enabled", &R::enabled),
                         json::field("recent_hours", &R::recent_hours),
                         json::field("daily_retention_days", &R::daily_retention_days),
                         json::field("weekly_retention_weeks", &R::weekly_retention_weeks),
                         json::field("max_versions_per_file", &R::max_versions_per_file),
                         json::field("max_total_size_mb", &R::max_total_size_mb));
}

constexpr auto json_desc(json::Type<AutoVersioningSettings>) {
  using R = AutoVersioningSettings;
  using settings_detail::defaulted;
  return json::record<R>("AutoVersioningSettings", defaulted("snapshot_on_proposal", &R::snapshot_on_proposal),
                         defaulted("interval_enabled", &R::interval_enabled),
                         defaulted("interval_minutes", &R::interval_minutes),
                         defaulted("on_every_save", &R::on_every_save));
}

constexpr auto json_desc(json::Type<SimpleVersionPruningSettings>) {
  using R = SimpleVersionPruningSettings;
  using settings_detail::defaulted;
  // {"max_count_enabled":true} turns on the count limit at 10 and leaves the age limit off at 30
  // days.
  return json::record<R>("SimpleVersionPruningSettings", defaulted("max_age_enabled", &R::max_age_enabled),
                         defaulted("max_age_days", &R::max_age_days),
                         defaulted("max_count_enabled", &R::max_count_enabled),
                         defaulted("max_versions_per_file", &R::max_versions_per_file));
}

// Compact text (replies), pretty text (stored files), reads of a whole text
// and of a parsed value (a command argument).
std::string serialize_checkpoint_pruning_settings(const CheckpointPruningSettings& s);
std::string serialize_checkpoint_pruning_settings_pretty(const CheckpointPruningSettings& s);
Result<CheckpointPruningSettings> deserialize_checkpoint_pruning_settings(std::string_view text);
Result<CheckpointPruningSettings> checkpoint_pruning_from_value(const json::Value& v);

std::string serialize_proposal_pruning_settings(const ProposalPruningSettings& s);
std::string serialize_proposal_pruning_settings_pretty(const ProposalPruningSettings& s);
Result<ProposalPruningSettings> deserialize_proposal_pruning_settings(std::string_view text);
Result<ProposalPruningSettings> proposal_pruning_from_value(const json::Value& v);

std::string serialize_version_pruning_settings(const VersionPruningSettings& s);
std::string serialize_version_pruning_settings_pretty(const VersionPruningSettings& s);
Result<VersionPruningSettings> deserialize_version_pruning_settings(std::string_view text);
Result<VersionPruningSettings> version_pruning_settings_from_value(const json::Value& v);

std::string serialize_auto_versioning_settings(const AutoVersioningSettings& s);
std::string serialize_auto_versioning_settings_pretty(const AutoVersioningSettings& s);
Result<AutoVersioningSettings> deserialize_auto_versioning_settings(std::string_view text);
Result<AutoVersioningSettings> auto_versioning_from_value(const json::Value& v);

std::string serialize_simple_version_pruning_settings(const SimpleVersionPruningSettings& s);
std::string serialize_simple_version_pruning_settings_pretty(const SimpleVersionPruningSettings& s);
Result<SimpleVersionPruningSettings> deserialize_simple_version_pruning_settings(std::string_view text);
Result<SimpleVersionPruningSettings> simple_version_pruning_from_value(const json::Value& v);

}  // namespace velna
