// Finishing or undoing an accept cut short by the death of its process.
#include "commands/accept_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "commands/interrupted_changes.hpp"
#include "commands/rename_carry_over.hpp"
#include "commands/project_paths.hpp"
#include "encoding/utf8.hpp"
#include "graph/graph_open.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/flush_group.hpp"
#include "platform/fs_paths.hpp"
#include "platform/unique_fd.hpp"
#include "proposals/change_resolutions.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposal_operations.hpp"
#include "proposals/proposal_paths.hpp"
#include "proposals/proposal_pruning.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/preferences_store.hpp"
#include "support/log.hpp"
#include "support/pause_point.hpp"
#include "support/parallel_for.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/folder_flush.hpp"
#include "versions/history_move.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_pruning_job.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"
#include "commands/accept_finish.hpp"
#include "commands/accept_plan.hpp"
#include "commands/accept_rollback.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Removes the staging folder of an accept cut short when it is surely that
// accept's: named after the proposal's key, and named by no other record (an
// accept of the same proposal running meanwhile). Any other is left to the
// sweep of stale staging folders.
void remove_own_staging(const ProjectDir& dir, const IntentRecord& record) {
  if (record.staging.empty() || record.staging != record.proposal_id) return;
  const auto records = journaled_changes(dir);
  const auto naming = std::count_if(records.begin(), records.end(),
                                    [&](const IntentRecord& r) { return r.staging == record.staging; });
  if (naming <= 1) remove_staging(dir, record.staging);
}

// Why an accept's record read back cannot be acted on, or none: it must name
// only what an accept of its proposal changes. Every path passes the
// proposal path rules, every operation and version names a path whose
// original the record keeps, every kept file has its copy named by a content
// hash, and every folder it made holds a path that one of its writes or
// moves filled where nothing was.
std::optional<std::string> accept_record_refusal(const IntentRecord& r) {
  std::map<std::string, OriginalKind> kept;
  for (const auto& o : r.originals) {
    if (auto st = check_path_text(o.path, kSourceMessages); !st) return st.error();
    if (o.hash ? !is_content_hash(*o.hash) : o.kind == OriginalKind::File) {
      return fmt::format("the copy of {} is not named by a content hash", o.path);
    }
    kept.emplace(o.path, o.kind);
  }
  std::vector<std::string> filled;  // paths a write or a move filled where nothing was
  for (const auto& op : r.operations) {
    const bool is_move = op.operation == JournalOperation::Move;
    if (!kept.contains(op.path) || (is_move && (!op.destination || !kept.contains(*op.destination)))) {
      return fmt::format("an operation on {} touches a path whose original it does not keep", op.path);
    }
    const bool needs_hash = op.operation == JournalOperation::Write && r.applying;
    if (op.new_hash ? !is_content_hash(*op.new_hash) : needs_hash) {
      return fmt::format("the write of {} is not named by a content hash", op.path);
    }
    if (op.operation == JournalOperation::Delete) continue;
    const std::string& target = is_move ? *op.destination : op.path;
    const OriginalKind was = kept.at(target);
    if (was == OriginalKind::Absent || was == OriginalKind::Other) filled.push_back(target);
  }
  for (const auto& folder : r.created_folders) {
    if (auto st = check_path_text(folder, kSourceMessages); !st) return st.error();
    const bool holds_one = std::any_of(filled.begin(), filled.end(), [&](const std::string& p) {
      return p.size() > folder.size() && p.starts_with(folder) && p[folder.size()] == '/';
    });
    if (!holds_one) return fmt::format("the folder {} is not one its changes made", folder);
  }
  for (const auto& v : r.versions) {
    if (!kept.contains(v.path)) return fmt::format("a version of {} names a path whose original it does not keep", v.path);
  }
  return std::nullopt;
}

// The changes an accept made, as its record names them: for its last steps
// when the proposal is no longer in the file. A write's new text is what its
// file holds while that is still what the write placed.
Proposal changes_of_record(const ProjectDir& dir, const IntentRecord& record) {
  Proposal proposal;
  proposal.id = record.proposal_id;
  for (const auto& op : record.operations) {
    FileChange c{op.path, op.destination, FileOperation::Edit, "", std::nullopt, std::nullopt, {}};
    switch (op.operation) {
      case JournalOperation::Write: {
        auto bytes = read_whole(dir, op.path, Links::Inside);
        if (bytes && op.new_hash && sha256_hex(*bytes) == *op.new_hash && is_valid_utf8(*bytes)) {
          c.new_content = std::move(*bytes);
        }
        break;
      }
      case JournalOperation::Delete: c.operation = FileOperation::Delete; break;
      case JournalOperation::Move: c.operation = FileOperation::Move; break;
    }
    proposal.changes.push_back(std::move(c));
  }
  return proposal;
}

// After the commit, a file a write placed that a power cut left empty or
// short gets the accepted text again, from the version store (a version of
// the accept keeps it); when no copy of it reads back, its old text, never
// nothing. Answers what was done, a line per file.
std::vector<std::string> rewrite_cut_short(const ProjectDir& dir, const IntentRecord& record) {
  std::vector<std::string> said;
  std::set<std::string> folders;
  for (const auto& op : record.operations) {
    if (!placed_but_cut_short(dir, op)) continue;
    auto text = read_original(dir.root, *op.new_hash);
    std::string how = "its accepted text was written again";
    if (!text) {
      const auto o = std::find_if(record.originals.begin(), record.originals.end(),
                                  [&](const PathOriginal& p) { return p.path == op.path && p.hash; });
      if (o != record.originals.end()) text = read_original(dir.root, *o->hash);
      how = "no copy of its accepted text was kept, so its old text was put back";
    }
    auto parent = open_parent(dir, op.path, Links::Inside);
    auto temp = text && parent ? create_temp_beside(parent->dir.fd, parent->name, std::nullopt, TempStyle::Document)
                               : Result<TempBeside>(fail("no copy"));
    if (!temp || !replace_with(*temp, *text)) {
      said.push_back(fmt::format("{} was left empty or cut short and could not be written again", op.path));
      continue;
    }
    folders.insert(folder_of(op.path));
    said.push_back(fmt::format("{} was left empty or cut short; {}", op.path, how));
  }
  (void)flush_project_folders(dir, folders);
  return said;
}

// The changes of the proposal that the record's accept covered.
Proposal accepted_part(const Proposal& proposal, const IntentRecord& record) {
  if (!record.changes) return clone_proposal(proposal);
  std::vector<size_t> positions(record.changes->begin(), record.changes->end());  // in range: saved as accepted
  return with_changes_only(clone_proposal(proposal), positions);
}

}  // namespace

std::optional<std::string> finish_interrupted_accept(AppState& state, const ProjectDir& dir, AbandonedChange& change) {
  const fs::path& root = dir.root;
  const IntentRecord& record = *change.record;
  if (const auto refusal = accept_record_refusal(record)) return set_aside_journal_entry(change.entry, *refusal);
  release_held_locks(dir, change.locks);
  auto finish = [&] {
    remove_own_staging(dir, record);
    close_journal_entry(change.entry);
  };
  if (!record.applying) {
    finish();  // nothing in the project had changed yet
    return std::nullopt;
  }
  // An index the accept wrote that a power cut left empty or cut short is
  // set aside, so that the histories go on rather than failing every load.
  std::set<std::string> versioned;
  for (const auto& v : record.versions) versioned.insert(v.path);
  for (const auto& path : versioned) {
    if (auto said = set_aside_damaged_index(dir, path)) print_line(*said);
  }
  // Whether the accept was committed: its mark says so. A record without one
  // (cut short before the mark, or written before marks were made) asks the
  // saved status; a proposals file that exists but cannot be read tells
  // nothing then, and the record waits.
  if (!record.committed) {
    if (auto text = read_whole(dir, kProposalsFileName, Links::None); !text && text.error_code() != ENOENT) {
      return fmt::format("Warning: an interrupted accept of proposal {} could not be finished: {} cannot be read",
                         record.proposal_id, kProposalsFileName);
    }
  }
  (void)reload_proposals(state);
  const auto proposal = with_lock(state.proposals, [&](const ProposalsState& set) -> std::optional<Proposal> {
    const auto it = set.proposals.find(record.proposal_id);
    if (it == set.proposals.end()) return std::nullopt;
    return clone_proposal(it->second);
  });
  // An accept of some changes was saved when each of them was; the whole
  // proposal's accept when its status was.
  const bool saved_accepted = proposal && (record.changes ? saved_as_accepted(*proposal, *record.changes)
                                                          : proposal->status == ProposalStatus::Accepted);
  const bool committed = record.committed || saved_accepted;
  const NamedVersions versions = named_versions(root, record);
  // A proposal gone from the file (pruned, or the file set aside as corrupt)
  // may have been accepted: its changes are kept, never undone on a guess.
  // Only an accept whose versions were not all recorded surely never got to
  // its commit. A proposal still in the file whose changes (those the record
  // names) are not saved as accepted was not committed, pending or not: the
  // commit saves them in the one write that decides.
  // A proposal Velna made to enter the file only with its accept (a revert)
  // and not there was surely never committed.
  const auto made = load_decision_record(dir, record.proposal_id);
  const bool enters_with_accept = made && made->made && made->enters_with_accept;
  const bool maybe_committed = !proposal && versions.missing == 0 && !enters_with_accept;
  if (committed || maybe_committed) {
    if (carry_over_locked(dir)) {
      return fmt::format("Warning: the accept of proposal {} waits for a lock to finish its last steps",
                         record.proposal_id);
    }
    const auto rewritten = rewrite_cut_short(dir, record);
    for (const auto& line : rewritten) print_line(fmt::format("Recovery: {}", line));
    PriorTexts prior;
    for (const auto& o : record.originals) {
      if (!o.hash) continue;
      auto bytes = read_original(root, *o.hash);
      if (bytes && is_valid_utf8(*bytes)) prior[o.path] = std::move(*bytes);
    }
    carry_accepted_changes(root, saved_accepted ? accepted_part(*proposal, record) : changes_of_record(dir, record),
                           prior);
    finish();
    std::string repaired;
    for (const auto& line : rewritten) repaired += "; " + line;
    if (committed) {
      return fmt::format("Warning: an interrupted accept of proposal {} had been saved; its last steps were finished{}",
                         record.proposal_id, repaired);
    }
    std::vector<std::string> touched;
    for (const auto& o : record.originals) touched.push_back(o.path);
    return fmt::format("Warning: an interrupted accept of proposal {} is no longer in {}, so whether it had been "
                       "saved cannot be told; its changes are kept ({}){}",
                       record.proposal_id, kProposalsFileName, listed(touched), repaired);
  }

  // Never committed: undone, unless the record names versions that another
  // change recorded (then nothing is undone from it).
  if (versions.foreign) return set_aside_journal_entry(change.entry, *versions.foreign);
  pause_point("recovery-before-undo");
  // Velna's record of the decision goes first: an accept undone was never
  // decided, whatever the file may later claim.
  if (auto forgot = forget_accept_decision(dir, record); !forgot) {
    print_line(fmt::format("Warning: the record of the interrupted accept of proposal {} stays: {}",
                           record.proposal_id, forgot.error()));
  }
  const auto not_restored = undo_accept(dir, record);
  std::vector<std::string> touched;
  for (const auto& o : record.originals) touched.push_back(o.path);
  std::string said = fmt::format("The accept of proposal {} was interrupted and has been undone ({})",
                                 record.proposal_id, listed(touched));
  if (!not_restored.empty()) said += fmt::format("; these files could not be put back: {}", listed(not_restored));
  (void)record_activity(root, ActivityType::FileRestored, std::nullopt, std::nullopt, record.proposal_id,
                        VersionSourceSystem{}, said);
  finish();
  return "Warning: " + said;
}

}  // namespace velna
