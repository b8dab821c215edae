#pragma once
// Accepting changes as the person reviewed them: each with the hash of the
// file's text the review showed, and for an edit or a new file optionally
// the text the person settled on (the proposed text with some of its parts
// taken back, or edited by hand). Written through the ordinary accept of
// chosen changes: one transaction, journaled, versioned, rolled back on
// failure. No lock of its own: see accept_proposal.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/accept_plan.hpp"
#include "records/json/codec.hpp"
#include "records/proposal_records.hpp"
#include "state/change_journal.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

struct ReviewedChoice {
  std::uint64_t index = 0;  // the change's position in the proposal's changes
  // SHA-256 (hex) of the file's text the review showed; "" when it showed
  // that nothing was there.
  std::string seen;
  std::optional<std::string> text;  // what to write instead of the proposed text
  // For an edit of a file that is no longer there: the person chose to
  // create it again.
  std::optional<bool> recreate;
};

constexpr auto json_desc(json::Type<ReviewedChoice>) {
  using json::field;
  return json::record<ReviewedChoice>("ReviewedChoice", field("index", &ReviewedChoice::index),
                                      field("seen", &ReviewedChoice::seen), field("text", &ReviewedChoice::text),
                                      field("recreate", &ReviewedChoice::recreate));
}

// The member of a stored change, which readers pass over, that keeps the
// SHA-256 of the text written when the person's text differed from the
// proposed one.
inline constexpr const char* kPersonTextMember = "accepted_text_hash";

// The review's choices for the changes at `covered` (ascending positions of
// `proposal`'s changes): each choice's hash by its position among them, and
// the person's texts put in place of the proposed ones (in `proposal`, a
// copy). `person_texts` gets, by position in the proposal, the hash of each
// text that differs from the proposed one. Errors: "Change {} is not
// chosen", "Change {} has no valid hash of the text you reviewed", "Change
// {} ({}) has no text to write" (a move or a delete given a text).
Result<ReviewedChanges> apply_review(Proposal& proposal, const std::vector<size_t>& covered,
                                     const std::vector<ReviewedChoice>& choices,
                                     std::map<size_t, std::string>& person_texts);

// Whether a reviewed change's file, as the accept read it, still holds the
// text the review showed (or still nothing): kChangedSinceReview naming it
// otherwise.
Status check_seen_original(const FileChange& change, const ReviewedChange& review, const PathOriginal& original);

// An edit of a path where nothing is: a create only when its author read no
// text there (no old content, or an empty one: a restore of a deleted note),
// when an earlier change of the proposal makes the path (`made_earlier`), or
// when the review chose to create it again. Otherwise the note its author
// read was moved or deleted since, and writing it would bring it back beside
// its new name: kGoneSinceRead.
Status check_edit_of_absent(const FileChange& change, const PathOriginal& original, const ReviewedChange* review,
                            bool made_earlier);

// Keeps each person's text hash in its stored change.
void mark_person_texts(Proposal& saved, const std::map<size_t, std::string>& person_texts);

// Accepts the chosen changes as reviewed (accept_proposal's errors, and
// those of apply_review and plan_accept).
Status accept_reviewed_changes(AppState& state, const std::string& id, const std::vector<ReviewedChoice>& choices);

}  // namespace velna
