#include "records/proposal_records.hpp"

namespace velna {

ProposalSource default_proposal_source() { return ProposalSource{ProposalSourceType::Ai, "claude"}; }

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
