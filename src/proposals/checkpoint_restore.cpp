// Checkpoint diffs, changes since the baseline, and the restore proposal.
#include "proposals/checkpoint_restore.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "state/documents.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "state/walkers.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

using TextPair = std::pair<std::optional<std::string>, std::optional<std::string>>;  // baseline, disk

Result<std::map<std::string, TextPair>> changes_since_baseline(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  auto baseline = load_baseline_checkpoint(state);
  if (!baseline) return baseline.failure();
  static const std::map<std::string, std::string> kNone;
  const auto& saved = *baseline ? (*baseline)->file_states : kNone;
  std::map<std::string, TextPair> changes;
  auto dir = open_project_dir(*root);
  if (!dir) return changes;
  for (const auto& rel : walk_markdown_files(*root, *root)) {
    auto text = read_document(*dir, rel);
    if (!text || !is_valid_utf8(*text)) continue;
    std::string disk = fold_crlf(std::move(*text));
    const auto it = saved.find(rel);
    if (it == saved.end()) {
      changes[rel] = {std::nullopt, std::move(disk)};
    } else if (it->second != disk) {
      changes[rel] = {it->second, std::move(disk)};
    }
  }
  for (const auto& [rel, text] : saved) {
    if (!document_exists(*dir, rel) && !changes.count(rel)) changes[rel] = {text, std::nullopt};
  }
  return changes;
}

std::string restore_proposal_id() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string id(8, '0');
  for (char& c : id) c = kAlphabet[pick(rng)];
  return id;
}

std::string minute_text(const DateTime& t) {
  // "2025-03-04T10:15:30Z" -> "2025-03-04 10:15"
  const std::string z = format_datetime_z(DateTime{t.seconds, 0});
  return z.substr(0, 10) + " " + z.substr(11, 5);
}

}  // namespace

Result<std::vector<CheckpointDiffEntry>> get_checkpoint_diff(AppState& state, const std::string& checkpoint_id) {
  auto checkpoint = get_checkpoint_by_id(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  std::map<std::string, std::string> earlier;
  const auto& list = index->checkpoints;
  const auto at = std::find_if(list.begin(), list.end(), [&](const Checkpoint& c) { return c.id == checkpoint_id; });
  if (at != list.end() && at + 1 != list.end()) {
    auto older = get_checkpoint_by_id(state, (at + 1)->id);
    if (!older) return older.failure();
    if (*older) earlier = std::move((*older)->file_states);
  }
  std::vector<CheckpointDiffEntry> entries;
  for (const auto& [path, text] : (*checkpoint)->file_states) {
    const auto it = earlier.find(path);
    if (it == earlier.end()) {
      entries.push_back({path, CheckpointDiffStatus::Created, text, std::nullopt});
    } else if (it->second != text) {
      entries.push_back({path, CheckpointDiffStatus::Modified, text, it->second});
    }
  }
  for (const auto& [path, text] : earlier) {
    if (!(*checkpoint)->file_states.count(path)) entries.push_back({path, CheckpointDiffStatus::Deleted, std::nullopt, text});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.file_path < b.file_path; });
  return entries;
}

Result<std::optional<UncheckpointedChanges>> get_uncheckpointed_changes(AppState& state) {
  auto id = get_baseline_checkpoint_id(state);
  if (!id) return id.failure();
  auto baseline = load_baseline_checkpoint(state);
  if (!baseline) return baseline.failure();
  if (!*id || !*baseline) return std::optional<UncheckpointedChanges>{};
  auto changes = changes_since_baseline(state);
  if (!changes) return changes.failure();
  UncheckpointedChanges out;
  out.since_checkpoint_id = **id;
  out.since_timestamp = format_datetime_offset((*baseline)->timestamp);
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
  for (const auto& [path, text] : (*checkpoint)->file_states) {
    std::string disk;
    if (document_exists(*dir, path)) {
      auto read = read_document(*dir, path);
      if (!read || !is_valid_utf8(*read)) continue;  // exists but unreadable: never written over blind
      disk = std::move(*read);
    }
    if (fold_crlf(disk) == fold_crlf(text)) continue;
    FileChange change;
    change.file_path = path;
    change.operation = FileOperation::Edit;
    change.description = fmt::format("Restore {}", path);
    change.new_content = text;
    change.old_content = std::move(disk);
    proposal.changes.push_back(std::move(change));
  }
  if (proposal.changes.empty()) return fail("No changes needed - already at this checkpoint state");

  auto st = update_proposals(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
    set.proposals.insert_or_assign(proposal.id, proposal);
    return ProposalsChange::Save;
  });
  if (!st) return st.failure();
  return proposal;
}

}  // namespace velna
