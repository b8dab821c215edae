// Proposal lookups, lists, staleness, statistics and rejection.
#include "proposals/proposal_queries.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "state/documents.hpp"
#include "proposals/change_resolutions.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposal_paths.hpp"
#include "proposals/proposal_pruning.hpp"
#include "proposals/proposals_file.hpp"
#include "state/preferences_store.hpp"
#include "support/log.hpp"
#include "state/data_dirs.hpp"
#include "versions/folder_flush.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Answers the interface's questions about proposals and carries out rejections. Lookups and lists
// reload the set, then copy what they need under the proposals lock, so sorting and comparing with
// the disk happen without holding it. Staleness compares each undecided change that has old
// content with its file. A rejection runs as an edit inside update_proposals, which writes the
// decision record before the save; the folder flush and the pruning follow once the file's lock is
// released.
bool listed_before(const Proposal& a, const Proposal& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.id < b.id;
}

std::vector<Proposal> list_proposals(AppState& state, bool pending_only) {
  (void)reload_proposals(state);
  std::vector<Proposal> list = with_lock(state.proposals, [&](const ProposalsState& set) {
    std::vector<Proposal> out;
    out.reserve(set.proposals.size());
    for (const auto& [id, p] : set.proposals) {
      if (!pending_only || p.status == ProposalStatus::Pending) out.push_back(clone_proposal(p));
    }
    return out;
  });
  std::stable_sort(list.begin(), list.end(), listed_before);
  return list;
}

// Returns a copy because the next reload replaces the whole in-memory set, which would leave a
// reference into it dangling.
std::optional<Proposal> find_proposal(AppState& state, const std::string& id) {
  (void)reload_proposals(state);
  return with_lock(state.proposals, [&](const ProposalsState& set) -> std::optional<Proposal> {
    const auto it = set.proposals.find(id);
    if (it == set.proposals.end()) return std::nullopt;
    return clone_proposal(it->second);
  });
}

// Needs change.old_content to be set, since the last line dereferences it; check_proposal_stale
// tests that before calling.
bool change_is_stale(const fs::path& root, const FileChange& change) {
  if (leads_out_of_project(root, change.file_path)) return true;
  // A file the accept could not compare (missing, not UTF-8, reached through
  // a link out of the project) cannot be trusted to match what the author saw.
  auto dir = open_project_dir(root);
  if (!dir) return true;
  auto text = read_document(*dir, change.file_path);
  if (!text || !is_valid_utf8(*text)) return true;
  // Both sides are folded, so a file with "a\r\nb" still matches old content "a\nb". old_content
  // is copied for this and the proposal stays as it was.
  return fold_crlf(std::move(*text)) != fold_crlf(*change.old_content);
}

}  // namespace

// Compacts the string in place: `out` never runs ahead of `i`, so no unread character is
// overwritten. A lone CR stays. It is a single pass, so "\r\r\n" becomes "\r\n" and is not folded
// again.
std::string fold_crlf(std::string text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return text;
}

Result<std::optional<Proposal>> get_proposal(AppState& state, const std::string& id) { return find_proposal(state, id); }

Result<std::vector<Proposal>> get_all_proposals(AppState& state) { return list_proposals(state, false); }

Result<std::vector<Proposal>> get_pending_proposals(AppState& state) { return list_proposals(state, true); }

Result<ProposalStaleness> check_proposal_stale(AppState& state, const std::string& id) {
  const auto proposal = find_proposal(state, id);
  if (!proposal) return fail("Proposal not found");
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  ProposalStaleness result;
  for (const FileChange& change : proposal->changes) {
    // A change already decided is no longer to be applied: its file may well differ.
    if (is_resolved(change)) continue;
    // A change without old_content has nothing to compare and is never reported. Two stale changes
    // to one file list its path twice.
    if (change.old_content && change_is_stale(fs::path(*root), change)) result.stale_files.push_back(change.file_path);
  }
  result.is_stale = !result.stale_files.empty();
  return result;
}

Result<ProposalStats> get_proposal_stats(AppState& state) {
  (void)reload_proposals(state);
  // Taken before the proposals lock, because it takes the root lock and the two are held one at a
  // time.
  auto size = proposals_file_size(state);
  if (!size) return size.failure();
  return with_lock(state.proposals, [&](const ProposalsState& set) {
    ProposalStats stats;
    stats.total_size_bytes = *size;
    stats.total_count = set.proposals.size();
    std::vector<DateTime> stamps;
    stamps.reserve(set.proposals.size());
    for (const auto& [id, p] : set.proposals) {
      if (p.status == ProposalStatus::Pending) ++stats.pending_count;
      stamps.push_back(p.timestamp);
    }
    stats.terminal_count = stats.total_count - stats.pending_count;
    // minmax_element on an empty list returns the end iterator, which must not be dereferenced;
    // with no proposals both timestamps keep their defaults.
    if (!stamps.empty()) {
      const auto [lo, hi] = std::minmax_element(stamps.begin(), stamps.end());
      stats.oldest_timestamp = format_datetime_offset(*lo);
      stats.newest_timestamp = format_datetime_offset(*hi);
    }
    return stats;
  });
}

Status reject_proposal(AppState& state, const std::string& id, const std::optional<std::string>& reason,
                       const std::optional<std::vector<std::uint64_t>>& chosen) {
  // Opened out here because it takes the root lock, and an edit run by update_proposals must take
  // no other AppState lock. A missing project is reported by update_proposals itself.
  const auto dir = open_current_project(state);
  // Velna's own record of the rejection goes in before the save that makes
  // it: the file's claim counts only with it (decision_records.hpp).
  auto record = [&](const Proposal& p, const std::vector<size_t>& positions, bool whole) -> Status {
    if (!dir) return fail(std::string(kNoProjectOpen));
    return record_decision(*dir, p.id,
                           Decision{std::string(kResolutionRejected), whole, decided_changes(p, positions), {}});
  };
  auto st = update_proposals(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
    const auto it = set.proposals.find(id);
    if (it == set.proposals.end()) return fail("Proposal not found");
    Proposal& p = it->second;
    // Checked on the set just reloaded under the file's lock, so a decision saved since the
    // interface last looked is noticed.
    if (p.status != ProposalStatus::Pending) return fail("Proposal is not pending");
    if (chosen) {
      auto positions = chosen_changes(p, *chosen);
      if (!positions) return positions.failure();
      // Recorded before `p` is touched, so a failure here leaves the in-memory proposal unchanged
      // as well as the file.
      if (auto recorded = record(p, *positions, false); !recorded) return recorded.failure();
      for (const size_t i : *positions) {
        if (reason) set_change_reason(p.changes[i], *reason);
      }
      // The last decision names the proposal's reason when it gives one.
      if (resolve_changes(p, *positions, kResolutionRejected) && reason) p.rejection_reason = reason;
      return ProposalsChange::Save;
    }
    const auto undecided = unresolved_changes(p);
    // `whole` is true only when no change was decided earlier. With three changes and one already
    // accepted, two are undecided, so it is false and just those two are resolved below. A
    // proposal without changes counts as whole (0 == 0).
    if (auto recorded = record(p, undecided, undecided.size() == p.changes.size()); !recorded) {
      return recorded.failure();
    }
    if (undecided.size() == p.changes.size()) {
      p.status = ProposalStatus::Rejected;  // never decided one by one: the file reads as it always did
    } else {
      (void)resolve_changes(p, undecided, kResolutionRejected);
    }
    p.rejection_reason = reason;
    return ProposalsChange::Save;
  });
  if (!st) return st;
  // The proposals file's new name, before the answer.
  if (auto dir = open_current_project(state)) {
    // An error from here on does not undo the rejection, which is already in the file.
    if (auto flushed = flush_project_folders(*dir, {""}); !flushed) return flushed;
  }
  if (auto loaded = load_preferences(state); !loaded) return loaded;
  const auto settings = with_lock(state.preferences, [](const Preferences& p) { return p.proposal_pruning; });
  if (settings.enabled) {
    // Must come after the update above has returned, since pruning takes the file's lock again. A
    // proposal that has just become rejected is terminal now, so this pass may remove it at once
    // when it is too old or the file is over the limit.
    if (auto pruned = prune_proposals(state, settings); !pruned) {
      print_line(fmt::format("Warning: Proposal pruning failed: {}", pruned.error()));
    }
  }
  return {};
}

}  // namespace velna
