// The resolutions of a proposal's changes decided one at a time.
#include "proposals/change_resolutions.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velna {

std::optional<std::string> resolution_of(const FileChange& change) {
  // Only the two exact texts are decisions; anything else another writer put
  // there (1, "", false, {}) leaves the change undecided.
  for (const auto& [key, value] : change.unknown_members) {
    // The type is tested before get_ref, which needs the value to be a string.
    if (key != kResolutionMember || !value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text == kResolutionAccepted || text == kResolutionRejected) return text;
  }
  return std::nullopt;
}

bool is_resolved(const FileChange& change) { return resolution_of(change).has_value(); }

// An undecided change gives an empty optional, which equals no text, so it does not count as
// accepted.
bool is_accepted(const FileChange& change) { return resolution_of(change) == kResolutionAccepted; }

void set_change_reason(FileChange& change, const std::string& reason) {
  json::keep_unknown_member(change.unknown_members, kChangeReasonMember, json::Value(reason));
}

// The positions come out in ascending order. An empty result means that nothing is left to decide,
// which is also the answer for a proposal without changes.
std::vector<size_t> unresolved_changes(const Proposal& proposal) {
  std::vector<size_t> out;
  for (size_t i = 0; i < proposal.changes.size(); ++i) {
    if (!is_resolved(proposal.changes[i])) out.push_back(i);
  }
  return out;
}

Result<std::vector<size_t>> chosen_changes(const Proposal& proposal, const std::vector<std::uint64_t>& indices) {
  if (indices.empty()) return fail("No changes chosen");
  std::vector<size_t> out;
  out.reserve(indices.size());
  for (const std::uint64_t i : indices) {
    // The index is compared at its full 64 bits before the cast to size_t below.
    if (i >= proposal.changes.size()) {
      return fail(fmt::format("Change index {} is out of range (the proposal has {} changes)", i,
                              proposal.changes.size()));
    }
    out.push_back(static_cast<size_t>(i));
  }
  // Sorting puts equal indices side by side, as adjacent_find needs, and returns the positions in
  // the proposal's order: 3, 1 comes back as 1, 3.
  std::sort(out.begin(), out.end());
  if (const auto twice = std::adjacent_find(out.begin(), out.end()); twice != out.end()) {
    return fail(fmt::format("Change index {} is given twice", *twice));
  }
  for (const size_t i : out) {
    const FileChange& c = proposal.changes[i];
    if (const auto decided = resolution_of(c)) {
      return fail(fmt::format("Change {} ({}) is already {}", i, c.file_path, *decided));
    }
  }
  return out;
}

// The positions have to be in range and distinct, as chosen_changes returns them; a repeated one
// would take a change that was already moved out. Changes not named are dropped.
Proposal with_changes_only(Proposal&& proposal, const std::vector<size_t>& positions) {
  std::vector<FileChange> all = std::move(proposal.changes);
  proposal.changes.clear();
  proposal.changes.reserve(positions.size());
  for (const size_t i : positions) proposal.changes.push_back(std::move(all[i]));
  return std::move(proposal);
}

// An index past the end makes the answer false, and an empty list makes it true.
bool saved_as_accepted(const Proposal& proposal, const std::vector<std::uint64_t>& positions) {
  return std::all_of(positions.begin(), positions.end(), [&](std::uint64_t i) {
    return i < proposal.changes.size() && is_accepted(proposal.changes[i]);
  });
}

// The positions are not checked here and have to be in range. The status stays as it was while a
// change is still open. With three changes, one accepted earlier, rejecting the other two sets
// Accepted and returns true.
bool resolve_changes(Proposal& proposal, const std::vector<size_t>& positions, std::string_view resolution) {
  for (const size_t i : positions) {
    json::keep_unknown_member(proposal.changes[i].unknown_members, kResolutionMember,
                              json::Value(std::string(resolution)));
  }
  if (!unresolved_changes(proposal).empty()) return false;
  const bool any_accepted = std::any_of(proposal.changes.begin(), proposal.changes.end(),
                                        [](const FileChange& c) { return is_accepted(c); });
  proposal.status = any_accepted ? ProposalStatus::Accepted : ProposalStatus::Rejected;
  return true;
}

}  // namespace velna
