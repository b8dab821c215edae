#include "proposals/proposals_file.hpp"

#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"

namespace velna {

namespace fs = std::filesystem;

std::optional<fs::path> proposals_file_path(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return std::nullopt;
  return fs::path(*root) / kProposalsFileName;
}

Status reload_proposals(AppState& state) {
  ProposalsState loaded;
  if (const auto path = proposals_file_path(state); path && path_metadata_ok(*path)) {
    if (auto read = load_json_or_default<ProposalsState>(*path, "proposals")) loaded = std::move(*read);
  }
  set_locked(state.proposals, std::move(loaded));
  return {};
}

Status save_proposals(AppState& state) {
  const auto path = proposals_file_path(state);
  if (!path) return {};
  std::lock_guard lock(state.proposals.mutex);
  const std::string text = serialize_proposals_pretty(state.proposals.value);
  if (auto st = write_with_recovery(*path, text, WriteMode::Patient); !st) return st;
  set_hidden_attribute(*path);
  return {};
}

Status save_proposals_locked(AppState& state) {
  const auto path = proposals_file_path(state);
  if (!path) return {};
  const std::string text = with_lock(state.proposals, [](const ProposalsState& p) { return serialize_proposals_pretty(p); });
  if (auto st = write_atomic(*path, text); !st) return st;
  set_hidden_attribute(*path);
  return {};
}

size_t rename_paths_in_proposals(std::map<std::string, Proposal>& proposals, const std::string& old_path,
                                 const std::string& new_path, bool is_folder) {
  const std::string old_prefix = old_path + "/";
  const std::string new_prefix = new_path + "/";
  auto rewrite = [&](std::string& p) {
    if (is_folder && p.rfind(old_prefix, 0) == 0) {
      p = new_prefix + p.substr(old_prefix.size());
      return true;
    }
    if (p == old_path) {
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
