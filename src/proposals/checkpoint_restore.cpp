// Checkpoint diffs, changes since the baseline, and the restore proposal.
#include "proposals/checkpoint_restore.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "state/documents.hpp"
#include "proposals/checkpoint_reads.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "state/walkers.hpp"
#include "versions/folder_flush.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

using TextPair = std::pair<std::optional<std::string>, std::optional<std::string>>;  // baseline, disk

// Works in two passes: first the Markdown files on disk against the saved map, then the saved
// files that are gone from disk. At least one side of each pair is set: both mean modified, only
// the second created, only the first deleted. get_uncheckpointed_changes sorts the files by
// exactly that, so a pair with both sides empty must never be added.
Result<std::map<std::string, TextPair>> changes_since_baseline(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto baseline = load_baseline_checkpoint(state);
  if (!baseline) return baseline.failure();
  // A named empty map lets both arms of the conditional bind by reference, so the baseline's texts
  // are not copied. Without a baseline every readable file on disk then counts as created.
  static const std::map<std::string, std::string> kNone;
  const auto& saved = *baseline ? (*baseline)->file_states : kNone;
  std::map<std::string, TextPair> changes;
  auto dir = open_project_dir(*root);
  // A root that cannot be opened gives an empty map here, whereas changes_against_disk reports it
  // as an error.
  if (!dir) return changes;
  for (const auto& rel : walk_markdown_files(*root, *root)) {
    auto text = read_document(*dir, rel);
    // A file skipped here does not turn up as deleted in the second pass, because document_exists
    // still finds it.
    if (!text || !is_valid_utf8(*text)) continue;
    // Checkpoints store their texts with CR LF folded to LF, so without this an untouched file
    // with CR LF line ends would read as modified.
    std::string disk = fold_crlf(std::move(*text));
    const auto it = saved.find(rel);
    if (it == saved.end()) {
      changes[rel] = {std::nullopt, std::move(disk)};
    } else if (it->second != disk) {
      changes[rel] = {it->second, std::move(disk)};
    }
  }
  for (const auto& [rel, text] : saved) {
    // Asks the disk and not the walk's list, so a saved file that exists but was passed over above
    // is not called deleted. The count check keeps a pair the first pass made if the file vanished
    // between the two passes.
    if (!document_exists(*dir, rel) && !changes.count(rel)) changes[rel] = {text, std::nullopt};
  }
  return changes;
}

std::string restore_proposal_id() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  // One generator per thread: it is seeded once, and concurrent calls share no generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, so the last index is the size less one: 35 for the 36 characters.
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string id(8, '0');
  for (char& c : id) c = kAlphabet[pick(rng)];
  return id;
}

std::string minute_text(const DateTime& t) {
  // "2025-03-04T10:15:30Z" -> "2025-03-04 10:15"
  const std::string z = format_datetime_z(DateTime{t.seconds, 0});
  // Characters 0 to 9 are the date, 10 is the T, and 11 to 15 are hour and minute. The seconds are
  // cut, not rounded, so 10:15:59 still gives 10:15.
  return z.substr(0, 10) + " " + z.substr(11, 5);
}

}  // namespace

namespace {

// A checkpoint and the file map of the next older one (empty for the oldest,
// or when that one's file is gone).
struct CheckpointPair {
  CheckpointData checkpoint;
  std::map<std::string, std::string> earlier;
};

// Relies on the index listing checkpoints newest first, which makes the entry after the match the
// next older one. A checkpoint whose file exists but which the index does not list gets an empty
// earlier map, just like the oldest, and all its files then count as created.
Result<CheckpointPair> checkpoint_and_earlier(AppState& state, const std::string& checkpoint_id) {
  auto checkpoint = get_checkpoint_by_id(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  CheckpointPair pair{std::move(**checkpoint), {}};
  const auto& list = index->checkpoints;
  const auto at = std::find_if(list.begin(), list.end(), [&](const Checkpoint& c) { return c.id == checkpoint_id; });
  if (at != list.end() && at + 1 != list.end()) {
    auto older = get_checkpoint_by_id(state, (at + 1)->id);
    if (!older) return older.failure();
    // Only a missing older file is tolerated; one that fails to read or parse has already ended
    // the call with its error.
    if (*older) pair.earlier = std::move((*older)->file_states);
  }
  return pair;
}

// Calls `found(path, status, checkpoint text or null, earlier text or null)`
// for each file that differs, in no particular order.
template <class Found>
void each_difference(const CheckpointPair& pair, Found&& found) {
  // The first loop finds created and modified files, the second the deleted ones, so a deleted
  // "a.md" is reported after a created "z.md". The text pointers lead into `pair` and hold only as
  // long as it does.
  for (const auto& [path, text] : pair.checkpoint.file_states) {
    const auto it = pair.earlier.find(path);
    if (it == pair.earlier.end()) {
      found(path, CheckpointDiffStatus::Created, &text, nullptr);
    } else if (it->second != text) {
      found(path, CheckpointDiffStatus::Modified, &text, &it->second);
    }
  }
  for (const auto& [path, text] : pair.earlier) {
    if (!pair.checkpoint.file_states.count(path)) found(path, CheckpointDiffStatus::Deleted, nullptr, &text);
  }
}

// Works for any entry with a file_path, which lets the diff entries with texts and the changes by
// name share one order.
template <class Entry>
void sort_by_path(std::vector<Entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
}

// Copies the text, so an entry stays valid after the checkpoint pair it came from is gone.
std::optional<std::string> text_or_none(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The checkpoint's files that differ from the disk. The disk text is compared
// with its line ends folded, as a checkpoint stores it; a length that differs
// settles it without comparing bytes.
Result<std::vector<CheckpointChange>> changes_against_disk(AppState& state, const CheckpointTexts& checkpoint) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));
  std::vector<CheckpointChange> changes;
  // Only the checkpoint's own files are visited, so a Markdown file that exists on disk alone is
  // not reported, and Created never comes out of this comparison.
  for (const auto& file : stored_texts(checkpoint)) {
    const std::string path(file.path);
    // Existence is tested before reading so that a missing file (deleted) is told apart from one
    // that is there but cannot be read (left out).
    if (!document_exists(*dir, path)) {
      changes.push_back({path, CheckpointDiffStatus::Deleted});
      continue;
    }
    auto read = read_document(*dir, path);
    if (!read || !is_valid_utf8(*read)) continue;  // there, but not comparable
    const std::string disk = fold_crlf(std::move(*read));
    const std::string text = text_of(file);
    if (disk.size() != text.size() || disk != text) changes.push_back({path, CheckpointDiffStatus::Modified});
  }
  return changes;
}

// What the checkpoint changed against the next older one (nothing to compare
// with for the oldest, or when that one's file is gone): the stored texts
// are compared as they are, so no text is decoded that did not change.
Result<std::vector<CheckpointChange>> changes_against_previous(AppState& state, const std::string& checkpoint_id) {
  auto checkpoint = read_checkpoint_texts(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  std::optional<CheckpointTexts> earlier;
  const auto& list = index->checkpoints;
  const auto at = std::find_if(list.begin(), list.end(), [&](const Checkpoint& c) { return c.id == checkpoint_id; });
  if (at != list.end() && at + 1 != list.end()) {
    auto older = read_checkpoint_texts(state, (at + 1)->id);
    if (!older) return older.failure();
    earlier = std::move(*older);
  }
  // The entries are views into `checkpoint` and `earlier`, so both must stay alive and unchanged
  // until the merge ends; the paths are copied into the result for the same reason.
  const auto now = stored_texts(**checkpoint);
  const auto before = earlier ? stored_texts(*earlier) : std::vector<StoredText>{};
  std::vector<CheckpointChange> changes;
  // Both lists are sorted by path.
  size_t i = 0, j = 0;
  // Merges the two lists, each step taking the smaller path. With now = a.md, c.md and before =
  // b.md, c.md, a.md is created, b.md is deleted, and c.md has its texts compared. The end of a
  // list is tested before its element is read, so neither index runs past its end.
  while (i < now.size() || j < before.size()) {
    if (j == before.size() || (i < now.size() && now[i].path < before[j].path)) {
      changes.push_back({std::string(now[i++].path), CheckpointDiffStatus::Created});
    } else if (i == now.size() || before[j].path < now[i].path) {
      changes.push_back({std::string(before[j++].path), CheckpointDiffStatus::Deleted});
    } else {
      if (!same_text(now[i], before[j])) changes.push_back({std::string(now[i].path), CheckpointDiffStatus::Modified});
      ++i, ++j;
    }
  }
  return changes;
}

}  // namespace

// Reads both checkpoints whole and copies the texts of each differing file into the entries;
// get_checkpoint_changes gives the names without that cost.
Result<std::vector<CheckpointDiffEntry>> get_checkpoint_diff(AppState& state, const std::string& checkpoint_id) {
  auto pair = checkpoint_and_earlier(state, checkpoint_id);
  if (!pair) return pair.failure();
  std::vector<CheckpointDiffEntry> entries;
  each_difference(*pair, [&](const std::string& path, CheckpointDiffStatus status, const std::string* now,
                             const std::string* before) {
    entries.push_back({path, status, text_or_none(now), text_or_none(before)});
  });
  sort_by_path(entries);
  return entries;
}

Result<std::vector<CheckpointChange>> get_checkpoint_changes(AppState& state, const std::string& checkpoint_id,
                                                             CheckpointComparison against) {
  std::vector<CheckpointChange> changes;
  if (against == CheckpointComparison::Previous) {
    auto found = changes_against_previous(state, checkpoint_id);
    if (!found) return found.failure();
    changes = std::move(*found);
  } else {
    auto checkpoint = read_checkpoint_texts(state, checkpoint_id);
    if (!checkpoint) return checkpoint.failure();
    if (!*checkpoint) return fail("Checkpoint not found");
    // `checkpoint` has to outlive this call, since the comparison works on views into its bytes.
    auto found = changes_against_disk(state, **checkpoint);
    if (!found) return found.failure();
    changes = std::move(*found);
  }
  sort_by_path(changes);
  return changes;
}

Result<std::optional<std::string>> get_checkpoint_file_text(AppState& state, const std::string& checkpoint_id,
                                                            const std::string& file_path) {
  auto text = read_checkpoint_file_text(state, checkpoint_id, file_path);
  if (!text) return text.failure();
  // The outer none, no such checkpoint, becomes an error; the inner none, no such file in it, is
  // passed on as a valid answer.
  if (!*text) return fail("Checkpoint not found");
  return std::move(**text);
}

Result<std::optional<UncheckpointedChanges>> get_uncheckpointed_changes(AppState& state) {
  auto id = get_baseline_checkpoint_id(state);
  if (!id) return id.failure();
  auto baseline = load_baseline_checkpoint(state);
  if (!baseline) return baseline.failure();
  // Must come before changes_since_baseline, which takes a missing baseline as an empty one and
  // would list every file as created.
  if (!*id || !*baseline) return std::optional<UncheckpointedChanges>{};
  auto changes = changes_since_baseline(state);
  if (!changes) return changes.failure();
  UncheckpointedChanges out;
  out.since_checkpoint_id = **id;
  out.since_timestamp = format_datetime_offset((*baseline)->timestamp);
  // The map iterates by path, so each of the three lists comes out sorted.
  for (const auto& [path, texts] : *changes) {
    if (texts.first && texts.second) {
      out.files_modified.push_back(path);
    } else if (texts.second) {
      out.files_created.push_back(path);
    } else {
      out.files_deleted.push_back(path);
    }
  }
  return std::optional<UncheckpointedChanges>(std::move(out));
}

// Changes no document itself: it collects the differences as edits and stores them as a pending
// proposal.
Result<Proposal> restore_to_checkpoint(AppState& state, const std::string& checkpoint_id) {
  auto checkpoint = get_checkpoint_by_id(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto dir = open_project_dir(*root);
  if (!dir) return fail(fmt::format("Invalid root: {}", dir.error()));

  Proposal proposal;
  proposal.id = restore_proposal_id();
  proposal.description = fmt::format("Restore to checkpoint from {}", minute_text((*checkpoint)->timestamp));
  proposal.timestamp = utc_now();
  proposal.status = ProposalStatus::Pending;
  proposal.source = ProposalSource{ProposalSourceType::User, "restore", {}};
  // Goes through the checkpoint's files only, so documents added since then get no edit and stay
  // as they are.
  for (const auto& [path, text] : (*checkpoint)->file_states) {
    std::string disk;
    if (document_exists(*dir, path)) {
      auto read = read_document(*dir, path);
      if (!read || !is_valid_utf8(*read)) continue;  // exists but unreadable: never written over blind
      disk = std::move(*read);
    }
    // Line ends are folded for the comparison alone. The edit keeps the disk text exactly as read
    // in old_content, and a file missing from disk has an empty one.
    if (fold_crlf(disk) == fold_crlf(text)) continue;
    FileChange change;
    change.file_path = path;
    change.operation = FileOperation::Edit;
    change.description = fmt::format("Restore {}", path);
    change.new_content = text;
    change.old_content = std::move(disk);
    proposal.changes.push_back(std::move(change));
  }
  // Leaves before anything is recorded, so a restore with nothing to do writes neither a note nor
  // a proposal.
  if (proposal.changes.empty()) return fail("No changes needed - already at this checkpoint state");

  // Velna's own note that it made this proposal: only then is its source
  // (the user) believed when the file is read.
  if (auto made = record_made_proposal(*dir, proposal.id, "", false); !made) return made.failure();
  // Comes after the note, so a failure to record it leaves the proposals file untouched. The
  // proposal is copied into the set because it is also the return value.
  auto st = update_proposals(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
    set.proposals.insert_or_assign(proposal.id, proposal);
    return ProposalsChange::Save;
  });
  if (!st) return st.failure();
  // The proposals file's new name, before the answer.
  if (auto flushed = flush_project_folders(*dir, {""}); !flushed) return flushed.failure();
  return proposal;
}

}  // namespace velna
