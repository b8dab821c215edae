// The proposals file store: loading (with salvage of clean proposals),
// the two saves and the locked read-modify-write every change goes through.
#include "proposals/proposals_file.hpp"

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposal_paths.hpp"
#include "proposals/shared_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"

namespace velna {

namespace fs = std::filesystem;
namespace {

// A proposals file whose shape is right keeps every proposal that reads.
std::optional<ProposalsState> salvage_proposals(const json::Value& parsed) {
  if (!parsed.is_object()) return std::nullopt;
  ProposalsState kept;
  for (const auto& [key, value] : parsed.items()) {
    if (key != "proposals") json::keep_unknown_member(kept.unknown_members, key, value);
  }
  const auto it = parsed.find("proposals");
  if (it == parsed.end()) return kept;
  if (!it->is_object()) return std::nullopt;
  kept.proposals = clean_entries<Proposal>(*it);
  return kept;
}

SharedLoad load_into_memory(AppState& state, const std::optional<ProjectDir>& dir, bool keep_original) {
  ProposalsState loaded;
  SharedLoad how = SharedLoad::Missing;
  if (dir) {
    how = load_shared_file<ProposalsState>(*dir, kProposalsFileName, "proposals", salvage_proposals, keep_original,
                                           loaded);
    // The file is shared: a decision it claims counts only once Velna's own
    // record confirms it.
    (void)confirm_decisions(*dir, loaded);
  }
  set_locked(state.proposals, std::move(loaded));
  return how;
}

}  // namespace

std::optional<fs::path> proposals_file_path(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return std::nullopt;
  return fs::path(*root) / kProposalsFileName;
}

Status reload_proposals(AppState& state) {
  (void)load_into_memory(state, open_current_project(state), false);
  return {};
}

Status save_proposals(AppState& state) {
  const auto dir = open_current_project(state);
  if (!dir) return {};
  std::lock_guard lock(state.proposals.mutex);
  const std::string text = serialize_proposals_pretty(state.proposals.value);
  if (auto st = write_with_recovery(*dir, kProposalsFileName, text, WriteMode::Patient); !st) return st;
  set_hidden_attribute(shown_path(*dir, kProposalsFileName));
  return {};
}

Status save_proposals_locked(AppState& state) {
  const auto dir = open_current_project(state);
  if (!dir) return {};
  const std::string text = with_lock(state.proposals, [](const ProposalsState& p) { return serialize_proposals_pretty(p); });
  if (auto st = write_atomic(*dir, kProposalsFileName, text); !st) return st;
  set_hidden_attribute(shown_path(*dir, kProposalsFileName));
  return {};
}

Status update_proposals(AppState& state, const ProposalsEdit& edit) {
  const auto dir = open_current_project(state);
  if (!dir) return fail(std::string(kNoProjectOpen));
  auto guard = acquire_file_lock(*dir, kProposalsFileName);
  if (!guard) return guard.failure();
  return update_proposals_locked(state, edit);
}

Status update_proposals_locked(AppState& state, const ProposalsEdit& edit) {
  const auto dir = open_current_project(state);
  if (!dir) return fail(std::string(kNoProjectOpen));
  const SharedLoad how = load_into_memory(state, dir, true);
  if (how == SharedLoad::Unreadable) {
    // An empty set saved over a file we could not read would wipe it.
    auto read = read_whole(*dir, kProposalsFileName, Links::None);
    return fail(fmt::format("Failed to read proposals: {}", read ? "stream did not contain valid UTF-8" : read.error()));
  }
  auto change = with_lock(state.proposals, [&](ProposalsState& p) { return edit(p); });
  if (!change) return change.failure();
  if (*change == ProposalsChange::Save || how == SharedLoad::Salvaged) return save_proposals_locked(state);
  return {};
}

Proposal clone_proposal(const Proposal& proposal) { return proposal; }

size_t rename_paths_in_proposals(std::map<std::string, Proposal>& proposals, const std::string& old_path,
                                 const std::string& new_path, bool is_folder) {
  const std::string old_plain = normalized_proposal_path(old_path);
  const std::string old_prefix = old_plain + "/";
  const std::string new_prefix = new_path + "/";
  // The connector may spell a path "./a.md" or "notes//a.md": each spelling
  // of the moved item follows it, or its accept would write the old name
  // again.
  auto rewrite = [&](std::string& p) {
    const std::string plain = normalized_proposal_path(p);
    if (is_folder && plain.rfind(old_prefix, 0) == 0) {
      p = new_prefix + plain.substr(old_prefix.size());
      return true;
    }
    if (plain == old_plain) {
      p = new_path;
      return true;
    }
    return false;
  };
  size_t count = 0;
  for (auto& [id, proposal] : proposals) {
    if (proposal.status != ProposalStatus::Pending) continue;
    for (auto& change : proposal.changes) {
      if (rewrite(change.file_path)) ++count;
      if (change.new_path && rewrite(*change.new_path)) ++count;
    }
  }
  return count;
}

}  // namespace velna
