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

// A change's "resolution" and the "rejection_reason" given with it are
// members of its stored record that the connector does not know, kept among
// the change's unknown members: a file whose changes were never decided one
// by one reads and writes exactly as before, and every reader of the record
// passes them over.
inline constexpr const char* kResolutionMember = "resolution";
inline constexpr const char* kChangeReasonMember = "rejection_reason";

// The change's resolution, exactly "accepted" or "rejected"; none while
// undecided (no member, or anything else in it).
std::optional<std::string> resolution_of(const FileChange& change);
bool is_resolved(const FileChange& change);
bool is_accepted(const FileChange& change);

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

// Saves the reason given with the rejection of one change.
void set_change_reason(FileChange& change, const std::string& reason);

// Marks the changes at `positions` (each in range) with `resolution`; when
// that leaves no change undecided, the proposal's status follows: accepted
// when any change was accepted, rejected otherwise. Answers whether it did.
bool resolve_changes(Proposal& proposal, const std::vector<size_t>& positions, std::string_view resolution);

}  // namespace velna
