/*
 * Turns proposal and file-read records into JSON text and back. The stored files are written
 * pretty and the command replies compact, both driven by the json_desc descriptions in the header.
 * Status is the exception: its hand-written write_json and read_json overloads pair the enum with
 * the stored name, so an unfamiliar status survives a load and save.
 */
#include "records/proposal_records.hpp"

namespace velna {

ProposalSource default_proposal_source() { return ProposalSource{ProposalSourceType::Ai, "claude", {}}; }

namespace {

ProposalStatusValue status_from_name(const std::string& name) {
  constexpr auto d = json_desc(json::Type<ProposalStatus>{});
  ProposalStatusValue out;
  (void)json::enum_from_name(d, name, out.kind);  // every name reads: the list has a catch-all
  // "archived" gives Unknown with unknown_name "archived"; "unknown" leaves unknown_name empty,
  // and write_json then falls back to the enum's own name.
  if (out.kind == ProposalStatus::Unknown && name != "unknown") out.unknown_name = name;
  return out;
}

}  // namespace

void write_json(json::Writer& w, const ProposalStatusValue& status) {
  // The kind is tested too, so a leftover unknown_name can't override a status since set to a
  // known kind.
  if (status.kind == ProposalStatus::Unknown && !status.unknown_name.empty()) {
    w.string(status.unknown_name);
  } else {
    json::write_json(w, status.kind);
  }
}

bool read_json(json::TextReader& r, ProposalStatusValue& out) {
  if (r.peek_ws() == '"') {
    r.eat();
    std::string name;
    if (!r.parse_string(name)) {
      r.fix_position();
      return false;
    }
    out = status_from_name(name);
    return true;
  }
  // Clears any unknown_name left in a reused `out`, since the enum reader fills only the kind.
  // Input that isn't a string is left to that reader to judge.
  out = ProposalStatusValue{};
  return json::read_json(r, out.kind);
}

// Counterpart for an already parsed value; both overloads must share status_from_name to agree on
// unfamiliar names.
bool read_json(json::ValueReader& c, const json::Value& v, ProposalStatusValue& out) {
  if (v.is_string()) {
    out = status_from_name(v.get<std::string>());
    return true;
  }
  out = ProposalStatusValue{};
  return json::read_json(c, v, out.kind);
}

std::string serialize_proposals_pretty(const ProposalsState& state) { return json::to_pretty(state); }

Result<ProposalsState> deserialize_proposals_state(std::string_view text) {
  return json::from_text<ProposalsState>(text);
}

std::string serialize_reads_pretty(const FileReadsMap& reads) { return json::to_pretty(reads); }

Result<FileReadsMap> deserialize_reads(std::string_view text) {
  return json::from_text<FileReadsMap>(text);
}

Result<Proposal> deserialize_proposal(std::string_view text) { return json::from_text<Proposal>(text); }

Result<FileChange> deserialize_file_change(std::string_view text) {
  return json::from_text<FileChange>(text);
}

Result<ProposalSource> deserialize_proposal_source(std::string_view text) {
  return json::from_text<ProposalSource>(text);
}

std::string serialize_proposal(const Proposal& proposal) { return json::to_compact(proposal); }

// Statuses go through write_json above, so a reply shows "archived" too, not "unknown".
std::string serialize_proposal_list(const std::vector<Proposal>& proposals) {
  return json::to_compact(proposals);
}

std::string serialize_optional_proposal(const std::optional<Proposal>& proposal) {
  return json::to_compact(proposal);
}

std::string serialize_proposal_staleness(const ProposalStaleness& staleness) {
  return json::to_compact(staleness);
}

std::string serialize_proposal_stats(const ProposalStats& stats) { return json::to_compact(stats); }

std::string serialize_prune_result(const PruneResult& result) { return json::to_compact(result); }

}  // namespace velna
