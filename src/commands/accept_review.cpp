// Accepting changes as the person reviewed them.
#include "commands/accept_review.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/proposal_accept.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

// Turns a person's review of a proposal into input for the ordinary accept, and holds the checks
// that keep a reviewed file from being overwritten unseen. accept_reviewed_changes hands the
// choices to accept_proposal; apply_review validates them against the chosen positions and puts
// the person's texts into the proposal. The two check functions compare a change with what was
// found at its path, and mark_person_texts stores the hashes that apply_review gathered.
bool is_hash_text(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

}  // namespace

// An error can come after earlier choices have already altered `proposal` and `person_texts`, so
// the caller must drop both on failure.
Result<ReviewedChanges> apply_review(Proposal& proposal, const std::vector<size_t>& covered,
                                     const std::vector<ReviewedChoice>& choices,
                                     std::map<size_t, std::string>& person_texts) {
  ReviewedChanges reviewed;
  for (const ReviewedChoice& choice : choices) {
    // The binary search needs `covered` ascending. The result is keyed by position in it: with
    // covered {2, 5, 9}, a choice for index 5 is stored under 1.
    const auto at = std::lower_bound(covered.begin(), covered.end(), choice.index);
    if (at == covered.end() || *at != choice.index) return fail(fmt::format("Change {} is not chosen", choice.index));
    if (!choice.seen.empty() && !is_hash_text(choice.seen)) {
      return fail(fmt::format("Change {} has no valid hash of the text you reviewed", choice.index));
    }
    FileChange& change = proposal.changes.at(choice.index);
    reviewed[static_cast<size_t>(at - covered.begin())] =
        ReviewedChange{choice.seen.empty() ? std::nullopt : std::optional<std::string>(choice.seen),
                       choice.recreate.value_or(false)};
    if (!choice.text) continue;
    if (change.operation != FileOperation::Edit && change.operation != FileOperation::Create) {
      return fail(fmt::format("Change {} ({}) has no text to write", choice.index, change.file_path));
    }
    // Compared before the next line overwrites the proposed text; afterwards the two would always
    // be equal and no hash kept.
    if (change.new_content != choice.text) person_texts[choice.index] = sha256_hex(*choice.text);
    change.new_content = *choice.text;
  }
  return reviewed;
}

Status check_seen_original(const FileChange& change, const ReviewedChange& review, const PathOriginal& original) {
  // With a hash, only a regular file of that same hash passes; without one, only an absent path
  // does.
  const bool same = review.seen_hash ? original.kind == OriginalKind::File && original.hash == review.seen_hash
                                     : original.kind == OriginalKind::Absent;
  if (same) return {};
  return fail(fmt::format(fmt::runtime(kChangedSinceReview), change.file_path));
}

Status check_edit_of_absent(const FileChange& change, const PathOriginal& original, const ReviewedChange* review,
                            bool made_earlier) {
  if (original.kind != OriginalKind::Absent) return {};
  if (!change.old_content || change.old_content->empty() || made_earlier) return {};
  if (review && review->recreate) return {};
  return fail(fmt::format(fmt::runtime(kGoneSinceRead), change.file_path));
}

void mark_person_texts(Proposal& saved, const std::map<size_t, std::string>& person_texts) {
  for (const auto& [index, hash] : person_texts) {
    json::keep_unknown_member(saved.changes.at(index).unknown_members, kPersonTextMember, json::Value(hash));
  }
}

Status accept_reviewed_changes(AppState& state, const std::string& id, const std::vector<ReviewedChoice>& choices) {
  std::vector<std::uint64_t> chosen;
  for (const ReviewedChoice& choice : choices) chosen.push_back(choice.index);
  return accept_proposal(state, id, chosen, &choices);
}

}  // namespace velna
