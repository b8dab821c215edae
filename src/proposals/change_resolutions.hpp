#pragma once
// Deciding a proposal's changes one at a time: which changes a command
// chooses, what each change's resolution says, and the proposal's status
// once every change is decided. Plain functions on records; no lock taken
// (the callers hold the proposals file's lock while they change a record).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/proposal_records.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr std::string_view kResolutionAccepted = "accepted";
inline constexpr std::string_view kResolutionRejected = "rejected";

// A change carries a resolution once it was accepted or rejected on its own
// (or a writer of the file put one there).
bool is_resolved(const FileChange& change);

// The positions of the changes still undecided, in order.
std::vector<size_t> unresolved_changes(const Proposal& proposal);

// The positions a command names, checked against the proposal, ascending:
// "No changes chosen", "Change index {i} is out of range (the proposal has
// {n} changes)", "Change index {i} is given twice", "Change {i} ({path}) is
// already {resolution}".
Result<std::vector<size_t>> chosen_changes(const Proposal& proposal, const std::vector<std::uint64_t>& indices);

// The proposal with only the changes at `positions`, in their order; the
// changes are moved out of `proposal`.
Proposal with_changes_only(Proposal&& proposal, const std::vector<size_t>& positions);

// Whether every position names a change of the proposal that is saved as
// accepted (a position past its end is not).
bool saved_as_accepted(const Proposal& proposal, const std::vector<std::uint64_t>& positions);

// Marks the changes at `positions` (each in range) with `resolution`; when
// that leaves no change undecided, the proposal's status follows: accepted
// when any change was accepted, rejected otherwise. Answers whether it did.
bool resolve_changes(Proposal& proposal, const std::vector<size_t>& positions, std::string_view resolution);

}  // namespace velna
