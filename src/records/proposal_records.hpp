#pragma once
// Records of the assistant's edit proposals and of the files it has read, and
// the replies of the proposal commands. The proposals file and the reads file
// are shared with the assistant's connector, which writes them too, so their
// JSON form (member order, omitted versus null members, defaults, enum names)
// is an exchange format and must not drift.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"

namespace velna {

// Every name the reader does not know, "unknown" itself included, reads as
// Unknown, so a status written by a newer connector never makes a file corrupt.
enum class ProposalStatus { Pending, Accepted, Rejected, Withdrawn, Unknown };

// A proposal's status as stored. A name this version does not know counts as
// Unknown (terminal: never accepted, rejected or renamed) but keeps its text,
// so the next save writes back what the connector wrote.
struct ProposalStatusValue {
  ProposalStatus kind = ProposalStatus::Pending;
  std::string unknown_name;  // the stored name when kind is Unknown and it was not "unknown"
  ProposalStatusValue() = default;
  ProposalStatusValue(ProposalStatus k) : kind(k) {}  // NOLINT: a status is a status value
  bool operator==(const ProposalStatusValue&) const = default;
  bool operator==(ProposalStatus k) const { return kind == k; }
};

enum class FileOperation { Create, Edit, Delete, Move };

enum class ProposalSourceType { Ai, User, Collaborator };

struct ProposalSource {
  ProposalSourceType type = ProposalSourceType::Ai;
  std::string identifier;
  json::UnknownMembers unknown_members;
  bool operator==(const ProposalSource&) const = default;
};

// The author of a proposal whose file names none: the assistant.
ProposalSource default_proposal_source();

struct FileChange {
  std::string file_path;
  std::optional<std::string> new_path;  // the target of a move
  FileOperation operation = FileOperation::Edit;
  std::string description;
  std::optional<std::string> new_content;  // complete new text of a create or edit
  std::optional<std::string> old_content;  // the text as the author saw it
  json::UnknownMembers unknown_members;
  bool operator==(const FileChange&) const = default;
};

struct Proposal {
  std::string id;
  std::string description;
  DateTime timestamp;
  ProposalStatusValue status = ProposalStatus::Pending;
  std::optional<std::string> rejection_reason;
  ProposalSource source = default_proposal_source();
  std::vector<FileChange> changes;  // applied in this order
  json::UnknownMembers unknown_members;  // members of a newer connector, kept as read
  bool operator==(const Proposal&) const = default;
};

// The whole proposals file: proposal id to proposal.
struct ProposalsState {
  std::map<std::string, Proposal> proposals;
  json::UnknownMembers unknown_members;
  bool operator==(const ProposalsState&) const = default;
};

// The assistant's record of one file it read. `read_at` is plain text: the
// connector may write any time form, and it is written back unchanged.
struct FileReadData {
  std::string read_at;
  std::string content_hash;
  std::string content;
  json::UnknownMembers unknown_members;
  bool operator==(const FileReadData&) const = default;
};

// The whole reads file: project-relative path to read record.
using FileReadsMap = std::map<std::string, FileReadData>;

// ---------------------------------------------------------------- replies

struct ProposalStaleness {
  bool is_stale = false;
  std::vector<std::string> stale_files;
};

struct ProposalStats {
  std::uint64_t total_count = 0;
  std::uint64_t pending_count = 0;
  std::uint64_t terminal_count = 0;
  std::uint64_t total_size_bytes = 0;
  std::optional<std::string> oldest_timestamp;  // "+00:00" date-time text
  std::optional<std::string> newest_timestamp;
};

// What a pruning of proposals or of checkpoints removed and left.
struct PruneResult {
  std::uint64_t deleted_count = 0;
  std::vector<std::string> deleted_ids;
  std::uint64_t remaining_count = 0;
  std::uint64_t remaining_size_bytes = 0;
  std::optional<std::string> warning;
};

// ---------------------------------------------------------------- JSON form

constexpr auto json_desc(json::Type<ProposalStatus>) {
  return json::enumeration<ProposalStatus>("ProposalStatus",
                                           {{ProposalStatus::Pending, "pending"},
                                            {ProposalStatus::Accepted, "accepted"},
                                            {ProposalStatus::Rejected, "rejected"},
                                            {ProposalStatus::Withdrawn, "withdrawn"},
                                            {ProposalStatus::Unknown, "unknown"}},
                                           ProposalStatus::Unknown);
}

constexpr auto json_desc(json::Type<FileOperation>) {
  return json::enumeration<FileOperation>("FileOperation", {{FileOperation::Create, "create"},
                                                            {FileOperation::Edit, "edit"},
                                                            {FileOperation::Delete, "delete"},
                                                            {FileOperation::Move, "move"}});
}

constexpr auto json_desc(json::Type<ProposalSourceType>) {
  return json::enumeration<ProposalSourceType>("ProposalSourceType",
                                               {{ProposalSourceType::Ai, "ai"},
                                                {ProposalSourceType::User, "user"},
                                                {ProposalSourceType::Collaborator, "collaborator"}});
}

void write_json(json::Writer& w, const ProposalStatusValue& status);
bool read_json(json::TextReader& r, ProposalStatusValue& out);
bool read_json(json::ValueReader& c, const json::Value& v, ProposalStatusValue& out);

constexpr auto json_desc(json::Type<ProposalSource>) {
  return json::record<ProposalSource>("ProposalSource",
                                      json::field("type", &ProposalSource::type),
                                      json::field("identifier", &ProposalSource::identifier))
      .keep_unknown(&ProposalSource::unknown_members);
}

constexpr auto json_desc(json::Type<FileChange>) {
  return json::record<FileChange>("FileChange", json::field("file_path", &FileChange::file_path),
                                  json::field("new_path", &FileChange::new_path).omit_none(),
                                  json::field("operation", &FileChange::operation),
                                  json::field("description", &FileChange::description),
                                  json::field("new_content", &FileChange::new_content),
                                  json::field("old_content", &FileChange::old_content))
      .keep_unknown(&FileChange::unknown_members);
}

constexpr auto json_desc(json::Type<Proposal>) {
  return json::record<Proposal>(
      "Proposal", json::field("id", &Proposal::id),
      json::field("description", &Proposal::description),
      json::field("timestamp", &Proposal::timestamp), json::field("status", &Proposal::status),
      json::field("rejection_reason", &Proposal::rejection_reason).omit_none(),
      json::field("source", &Proposal::source).or_default([] { return default_proposal_source(); }),
      json::field("changes", &Proposal::changes))
      .keep_unknown(&Proposal::unknown_members);
}

constexpr auto json_desc(json::Type<ProposalsState>) {
  return json::record<ProposalsState>(
      "ProposalsState", json::field("proposals", &ProposalsState::proposals).or_default([] {
        return std::map<std::string, Proposal>{};
      }))
      .keep_unknown(&ProposalsState::unknown_members);
}

constexpr auto json_desc(json::Type<FileReadData>) {
  return json::record<FileReadData>("FileReadData",
                                    json::field("read_at", &FileReadData::read_at),
                                    json::field("content_hash", &FileReadData::content_hash),
                                    json::field("content", &FileReadData::content))
      .keep_unknown(&FileReadData::unknown_members);
}

constexpr auto json_desc(json::Type<ProposalStaleness>) {
  return json::record<ProposalStaleness>("ProposalStaleness",
                                         json::field("is_stale", &ProposalStaleness::is_stale),
                                         json::field("stale_files", &ProposalStaleness::stale_files));
}

constexpr auto json_desc(json::Type<ProposalStats>) {
  return json::record<ProposalStats>(
      "ProposalStats", json::field("total_count", &ProposalStats::total_count),
      json::field("pending_count", &ProposalStats::pending_count),
      json::field("terminal_count", &ProposalStats::terminal_count),
      json::field("total_size_bytes", &ProposalStats::total_size_bytes),
      json::field("oldest_timestamp", &ProposalStats::oldest_timestamp),
      json::field("newest_timestamp", &ProposalStats::newest_timestamp));
}

constexpr auto json_desc(json::Type<PruneResult>) {
  return json::record<PruneResult>(
      "PruneResult", json::field("deleted_count", &PruneResult::deleted_count),
      json::field("deleted_ids", &PruneResult::deleted_ids),
      json::field("remaining_count", &PruneResult::remaining_count),
      json::field("remaining_size_bytes", &PruneResult::remaining_size_bytes),
      json::field("warning", &PruneResult::warning));
}

// ---------------------------------------------------------------- stored files

// The proposals file (".velna_proposals.json").
std::string serialize_proposals_pretty(const ProposalsState& state);
Result<ProposalsState> deserialize_proposals_state(std::string_view text);

// The reads file (".velna_reads.json"): a bare object of path to read record.
std::string serialize_reads_pretty(const FileReadsMap& reads);
Result<FileReadsMap> deserialize_reads(std::string_view text);

// Single records read from JSON text.
Result<Proposal> deserialize_proposal(std::string_view text);
Result<FileChange> deserialize_file_change(std::string_view text);
Result<ProposalSource> deserialize_proposal_source(std::string_view text);

// ---------------------------------------------------------------- replies (compact)

std::string serialize_proposal(const Proposal& proposal);
std::string serialize_proposal_list(const std::vector<Proposal>& proposals);
// A lookup that found nothing answers the text null.
std::string serialize_optional_proposal(const std::optional<Proposal>& proposal);
std::string serialize_proposal_staleness(const ProposalStaleness& staleness);
std::string serialize_proposal_stats(const ProposalStats& stats);
std::string serialize_prune_result(const PruneResult& result);

}  // namespace velna
