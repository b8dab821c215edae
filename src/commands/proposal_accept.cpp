// accept_proposal: validation, the intent record, the apply, the commit,
// and the steps that follow, in order; each part lives in accept_*.
#include "commands/proposal_accept.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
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
#include "platform/open_file_limit.hpp"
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
#include "state/document_locks.hpp"
#include "support/pause_point.hpp"
#include "state/preferences_store.hpp"
#include "support/log.hpp"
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
#include "commands/accept_review.hpp"
#include "commands/accept_rollback.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// The folders whose entries the operations changed, for the flush before
// the commit (the placed files' bytes were flushed before they were placed):
// the folders of every placed, deleted and moved path (both ends of a
// move), those holding the folders the accept made, and the data folder.
void add_applied(const ProjectDir& dir, const IntentRecord& record, FlushGroup& group) {
  std::set<std::string> folders;
  for (const auto& op : record.operations) {
    folders.insert(folder_of(op.path));
    if (op.destination) folders.insert(folder_of(*op.destination));
  }
  for (const auto& made : record.created_folders) folders.insert(folder_of(made));
  folders.insert(folder_of(versions_dir_rel()));  // the data folder: the activity feed's new name
  // Items moved to the Trash had its folders flushed by the move.
  add_project_folders(dir, folders, group);
}

// How often an accept looks again for an accept of its proposal that
// another process left or is finishing, and for how long at most.
constexpr auto kEarlierAcceptPoll = std::chrono::milliseconds(50);
constexpr int kEarlierAcceptTries = 3;
constexpr const char* kEarlierAcceptTimeOut =
    "Timed out waiting for an interrupted accept of proposal {} to be finished (waited 10s)";
constexpr const char* kEarlierAcceptLeft =
    "An interrupted accept of proposal {} could not be finished yet; nothing was changed";

// An accept of the proposal by another process that had begun changing
// files: running, killed, or being finished by a recovery.
bool earlier_accept_of(const IntentRecord& r, const std::string& id) {
  return r.kind == ChangeKind::Accept && r.proposal_id == id && r.applying && r.owner_pid != ::getpid();
}

// Finishes the changes earlier processes left, then waits (bounded) while
// another process holds such an accept of this proposal: a recovery at the
// opening of the project in another window finishing it, or its own
// process still at work.
Status finish_earlier_accepts(AppState& state, const ProjectDir& dir, const std::string& id) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    (void)recover_interrupted_changes(state);
    const auto held = changes_held_elsewhere(dir);
    if (std::none_of(held.begin(), held.end(), [&](const IntentRecord& r) { return earlier_accept_of(r, id); })) {
      return {};
    }
    if (std::chrono::steady_clock::now() - start >= kLockTimeout) {
      return fail(fmt::format(fmt::runtime(kEarlierAcceptTimeOut), id));
    }
    std::this_thread::sleep_for(kEarlierAcceptPoll);
  }
}

// The data folders an accept writes into (its record, the kept texts, its
// decision), made together before the first of them is needed: the folder
// that names them is flushed once, not once by each writer that makes its
// own. A folder that cannot be made here is made, or refused, by its writer.
void make_accept_folders(const ProjectDir& dir) {
  if (!ensure_project_data_dir(dir)) return;
  FlushGroup parents;
  for (const std::string& rel : {std::string(kJournalDirPath), content_dir_rel(), std::string(kDecisionsDirPath)}) {
    (void)make_folders(dir, rel, Links::None, nullptr, &parents);
  }
  (void)flush_all(parents);
}

// The journal entry of one accept; removed when the accept ends, whatever
// way it ends, unless the process dies first.
struct AcceptJournal {
  JournalEntry entry;
  ~AcceptJournal() { close_journal_entry(entry); }
};

}  // namespace

Status check_proposal_path(const std::string& root, const std::string& path, bool is_destination) {
  const PathMessages& m = is_destination ? kDestinationMessages : kSourceMessages;
  if (auto st = check_path_text(path, m); !st) return st;
  // Links are followed: a path through a link that leads out is outside.
  if (!resolve_within(fs::path(root), fs::path(path))) {
    return fail(fmt::vformat(m.escapes, fmt::make_format_args(path)));
  }
  return {};
}

namespace {
Status accept_proposal_as(AppState& state, const std::string& id, const std::optional<std::vector<std::uint64_t>>& chosen,
                          const std::vector<ReviewedChoice>* reviewed, const EnteringProposal* entering);
}  // namespace

Status accept_proposal(AppState& state, const std::string& id, const std::optional<std::vector<std::uint64_t>>& chosen,
                       const std::vector<ReviewedChoice>* reviewed) {
  return accept_proposal_as(state, id, chosen, reviewed, nullptr);
}

Status accept_entering_proposal(AppState& state, const EnteringProposal& entering) {
  return accept_proposal_as(state, entering.proposal.id, std::nullopt, nullptr, &entering);
}

namespace {

Status accept_proposal_as(AppState& state, const std::string& id, const std::optional<std::vector<std::uint64_t>>& chosen,
                          const std::vector<ReviewedChoice>* reviewed, const EnteringProposal* entering) {
  const auto proposals_path = proposals_file_path(state);
  if (!proposals_path) return fail("Proposal not found");
  const fs::path root = proposals_path->parent_path();
  auto opened_dir = open_project_dir(root);
  if (!opened_dir) return opened_dir.failure();
  const ProjectDir& dir = *opened_dir;
  // A change an earlier process left unfinished is finished or undone first;
  // an accept of this proposal that another process is finishing is waited
  // for.
  if (auto st = finish_earlier_accepts(state, dir, id); !st) return st;

  // From here a crash leaves a record that the next opening acts on; it is
  // made before the proposals lock is taken, so that a crash can hardly leave
  // the lock without a record naming it. Until the record is complete, its
  // writes only help the clean-up after a crash: their failures (a full
  // disk) are left to the writes that follow.
  IntentRecord record;
  record.kind = ChangeKind::Accept;
  record.owner_pid = ::getpid();
  record.started_at = utc_now();
  record.proposal_id = id;
  make_accept_folders(dir);
  auto opened = open_journal_entry(dir);
  if (!opened) return opened.failure();
  AcceptJournal journal{std::move(*opened)};
  (void)write_journal_entry(journal.entry, record, false);
  const JournalLockWatch watch(dir, journal.entry);

  // The lock is held until the accepted status is saved: the connector cannot
  // change the proposal meanwhile, and an applied proposal is never left
  // pending because the status could not be saved.
  // An accept of this proposal killed while this one waited for the lock
  // may have changed files: it is finished or undone before anything is
  // read, never planned over.
  std::optional<FileLockGuard> lock;
  for (int attempt = 1;; ++attempt) {
    auto locked = acquire_file_lock(dir, kProposalsFileName);
    if (!locked) return locked.failure();
    lock.emplace(std::move(*locked));
    const auto records = journaled_changes(dir);
    if (std::none_of(records.begin(), records.end(), [&](const IntentRecord& r) { return earlier_accept_of(r, id); })) {
      break;
    }
    lock.reset();
    if (attempt == kEarlierAcceptTries) return fail(fmt::format(fmt::runtime(kEarlierAcceptLeft), id));
    if (auto st = finish_earlier_accepts(state, dir, id); !st) return st;
  }

  std::optional<Proposal> found;
  if (auto st = update_proposals_locked(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
        const auto it = set.proposals.find(id);
        if (entering) {
          if (it != set.proposals.end()) return fail("the proposal is in the proposals file already");
          if (auto st = entering->check(set); !st) return st.failure();
          found = clone_proposal(entering->proposal);
          found->status = ProposalStatus::Pending;
          return ProposalsChange::Unchanged;
        }
        if (it != set.proposals.end()) found = clone_proposal(it->second);
        return ProposalsChange::Unchanged;
      });
      !st) {
    return st;
  }
  if (!found) return fail("Proposal not found");
  if (found->status != ProposalStatus::Pending) return fail("Proposal is not pending");
  // The changes this accept applies: those chosen, or every one still
  // undecided. Only they are checked, locked, applied and undone; the
  // record names them when they are not the whole proposal.
  std::vector<size_t> covered;
  if (chosen) {
    auto checked_choice = chosen_changes(*found, *chosen);
    if (!checked_choice) return checked_choice.failure();
    covered = std::move(*checked_choice);
  } else {
    covered = unresolved_changes(*found);
  }
  const size_t change_count = found->changes.size();
  // Decided one by one: each change covered is saved with its resolution.
  const bool by_change = chosen || covered.size() != change_count;
  if (covered.size() != change_count) record.changes.emplace(covered.begin(), covered.end());
  // Velna's record of the decision names each change as the proposals file
  // holds it, which is what a later load checks it against: not with the
  // person's text the review puts in its place for the apply.
  std::vector<std::string> fingerprints;
  for (size_t i : covered) fingerprints.push_back(change_fingerprint(found->changes[i]));
  ReviewedChanges review;
  std::map<size_t, std::string> person_texts;
  if (reviewed) {
    auto applied_review = apply_review(*found, covered, *reviewed, person_texts);
    if (!applied_review) return applied_review.failure();
    review = std::move(*applied_review);
  }
  const Proposal proposal = with_changes_only(std::move(*found), covered);
  if (auto st = load_preferences(state); !st) return st;
  const bool snapshot_flag =
      with_lock(state.preferences, [](const Preferences& p) { return p.auto_versioning.snapshot_on_proposal; });
  const VersionSource author = author_of(proposal.source);

  const std::string& pid = proposal.id;
  if (!is_single_folder_name(pid)) return fail(fmt::format("Invalid path characters in proposal: {}", pid));
  // Its record must stay within what a recovery reads back.
  const bool positions_too_far = record.changes && change_count > kMaxRecordEntries;
  if (proposal.changes.size() > kMaxRecordEntries / 2 || positions_too_far) {
    return fail(fmt::format("Proposal has too many changes to accept at once ({}, at most {})",
                            positions_too_far ? change_count : proposal.changes.size(), kMaxRecordEntries / 2));
  }
  // Every path is checked side by side; the first refusal in the changes'
  // order is answered.
  std::vector<Status> checked(proposal.changes.size());
  parallel_for(checked.size(), worker_threads(kMaxPlanThreads), kPathsPerPlanThread, [&](size_t i) {
    const FileChange& c = proposal.changes[i];
    checked[i] = check_proposal_path(root.native(), c.file_path, false);
    if (checked[i] && c.new_path) checked[i] = check_proposal_path(root.native(), *c.new_path, true);
  });
  for (Status& st : checked) {
    if (!st) return st;
  }

  // The staging folder is named in the record before it is made.
  record.staging = pid;
  (void)write_journal_entry(journal.entry, record, false);
  // Scratch space, gone before the answer: its names need not be durable
  // (a crash that loses them leaves nothing to clean); what is placed from
  // it is flushed before it is placed, and its new folder after.
  FlushGroup staging_names;  // never flushed
  auto staging = make_folders(dir, staging_path(pid), Links::None, nullptr, &staging_names);
  if (!staging) {
    remove_staging(dir, pid);
    return fail(fmt::format("Failed to create staging directory: {}", staging.error()));
  }
  set_hidden_attribute(shown_path(dir, kStagingDirName));

  // Every document the accept touches is locked from the read of what it
  // holds to the end of the accept (its commit or its rollback): a save of
  // Velna's waits meanwhile, then finds the note changed; one that came
  // before is read as the original and kept in its history. All in one
  // order, so two accepts never wait on each other.
  std::vector<std::string> touched;
  for (const FileChange& c : proposal.changes) {
    touched.push_back(c.file_path);
    if (c.operation == FileOperation::Move && c.new_path) touched.push_back(*c.new_path);
  }
  // Each lock holds a descriptor: a quarter of the process's limit at most,
  // the rest of a huge proposal met by the placement's check alone.
  auto documents = lock_documents(dir, std::move(touched), open_file_soft_limit() / 4);
  if (!documents) {
    remove_staging(dir, pid);
    return documents.failure();
  }
  auto plan = plan_accept(dir, staging->fd.fd, proposal, snapshot_flag, author, record, journal.entry, review);
  if (!plan) {
    remove_staging(dir, pid);
    return plan.failure();
  }
  plan->record.applying = true;
  record = std::move(plan->record);
  // The originals and the record reach the disk before the first change.
  Status durable = write_journal_entry(journal.entry, record, false);
  if (durable) {
    plan->before_apply.add_copy(journal.entry.fd.fd);
    plan->before_apply.add_copy(journal.entry.folder.fd);
    durable = flush_all(plan->before_apply);
  }
  if (!durable) {
    remove_staging(dir, pid);
    return durable;
  }
  pause_point("accept-before-apply");

  // The versions and events go in before the commit, so that the commit is
  // the one step that decides; undoing takes them out again by their ids.
  // They are recorded while the operations run: neither reads what the
  // other writes, and an accept that fails takes them out as a crash would.
  // The record names the locks the recording takes, whichever thread takes
  // them: those of a killed accept are then removed at once, and its undoing
  // finds the stores free.
  ApplyReport report;
  report.most_placed_locks = open_file_soft_limit() / 4 - std::min(documents->size(), open_file_soft_limit() / 4);
  Status applied;
  Status versions_recorded;
  Status events_recorded;
  FlushGroup before_commit;
  const LockTakenHook note_locks = current_lock_taken_hook();
  parallel_for(2, 2, 1, [&](size_t way) {
    if (way == 0) {
      applied = apply_proposal_operations(dir, staging->fd.fd, plan->operations, record, report);
      return;
    }
    LockTakenHook previous = set_lock_taken_hook(note_locks);
    versions_recorded = record_versions(root, plan->versions, author, &before_commit);
    events_recorded = record_activities(root, plan->events, &before_commit);
    set_lock_taken_hook(std::move(previous));
  });
  if (!applied) print_line(fmt::format("Proposal {} failed after {} operations, rolling back...", id, report.done));
  // The versions keep what the accept replaces: without them it is not done.
  // The activity feed only tells of it, so its failure is a warning.
  if (applied && !versions_recorded) applied = versions_recorded;
  if (applied) {
    add_applied(dir, record, before_commit);
    before_commit.take_all(report.folders_made);
    applied = flush_all(before_commit);
  }
  // Velna's own record of the decision, durable before the save that
  // commits it: what the file then says is confirmed by it, and a revert is
  // built from it. An accept undone takes it out again.
  bool decision_recorded = false;
  if (applied) {
    std::vector<DecidedChange> decided;
    for (size_t k = 0; k < covered.size(); ++k) decided.push_back({covered[k], fingerprints[k]});
    applied = record_decision(dir, id, Decision{std::string(kResolutionAccepted), !by_change, std::move(decided), record});
    decision_recorded = applied.ok();
  }
  if (applied) {
    pause_point("accept-before-commit");
    applied = update_proposals_locked(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      if (entering) {
        if (set.proposals.contains(id)) return fail("the proposal was added meanwhile");
        if (auto st = entering->check(set); !st) return st.failure();
        Proposal in = clone_proposal(entering->proposal);
        in.status = ProposalStatus::Accepted;
        set.proposals.insert_or_assign(id, std::move(in));
        return ProposalsChange::Save;
      }
      const auto it = set.proposals.find(id);
      if (it == set.proposals.end()) return fail("the proposal was removed meanwhile");
      Proposal& saved = it->second;
      if (saved.status != ProposalStatus::Pending || saved.changes.size() != change_count ||
          std::any_of(covered.begin(), covered.end(), [&](size_t i) { return is_resolved(saved.changes[i]); })) {
        return fail("the proposal was changed meanwhile");
      }
      if (!by_change) {
        saved.status = ProposalStatus::Accepted;
      } else {
        (void)resolve_changes(saved, covered, kResolutionAccepted);
      }
      mark_person_texts(saved, person_texts);
      return ProposalsChange::Save;
    });
  }
  if (!applied) {
    if (decision_recorded) {
      if (auto forgot = forget_accept_decision(dir, record); !forgot) {
        print_line(fmt::format("Warning: the record of the accept of proposal {} stays: {}", id, forgot.error()));
      }
    }
    auto not_restored = undo_accept(dir, record);
    // A path another writer changed holds that writer's text, as it should.
    std::erase(not_restored, report.changed);
    if (!report.staging_holds_other_text) remove_staging(dir, pid);
    documents->clear();
    report.placed_locks.clear();
    refresh_graph_after_proposal(state, root, proposal);
    return fail(rollback_message(applied.error(), not_restored));
  }
  pause_point("accept-after-commit");
  if (!events_recorded) {
    print_line(fmt::format("Warning: the activity of proposal {} was not recorded: {}", id, events_recorded.error()));
  }
  documents->clear();
  report.placed_locks.clear();
  // The commit mark, before the proposals lock is let go: from here nothing
  // another step or process does to the proposals file (pruning the
  // proposal, a file that no longer parses) makes a recovery undo the accept.
  // Without the mark a recovery still finds the accepted status in the file.
  record.committed = true;
  (void)write_journal_entry(journal.entry, record, false);
  // The mark is durable before the record can go and before the answer (the
  // saved status's name was flushed into the root by its save): a power cut
  // then finds the accept committed one way or the other.
  FlushGroup commit_mark;
  commit_mark.add_copy(journal.entry.fd.fd);
  commit_mark.add_copy(journal.entry.folder.fd);
  lock.reset();
  if (auto flushed = flush_all(commit_mark); !flushed) {
    print_line(fmt::format("Warning: the accept of proposal {} may not be durable yet: {}", id, flushed.error()));
  }

  // What follows the commit goes several ways at once: the graph; the read
  // records and clean-up; the pruning, after them when a move takes a
  // history along, beside them otherwise. None waits on another.
  const bool moves_history = std::any_of(proposal.changes.begin(), proposal.changes.end(),
                                         [](const FileChange& c) { return c.operation == FileOperation::Move; });
  const auto prune = [&] {
    prune_after_accept(state, root, histories_changed(plan->versions, proposal), commit_mark);
  };
  // The record names the locks these ways take too, whichever thread runs
  // them: a kill while one is held leaves no lock that holds the recovery
  // back.
  parallel_for(moves_history ? 2 : 3, 3, 1, [&](size_t way) {
    const LockTakenHook previous = set_lock_taken_hook(note_locks);
    switch (way) {
      case 0: refresh_graph_after_proposal(state, root, proposal); break;
      case 1:
        carry_accepted_changes(root, proposal, plan->prior_texts);
        remove_staging(dir, pid);
        close_journal_entry(journal.entry);
        if (moves_history) prune();
        break;
      case 2: prune(); break;
    }
    set_lock_taken_hook(previous);
  });
  return {};
}

}  // namespace
}  // namespace velna
