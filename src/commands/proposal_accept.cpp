// accept_proposal: validation, staging, applying with rollback, after-steps.
#include "commands/proposal_accept.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "commands/project_paths.hpp"
#include "encoding/utf8.hpp"
#include "graph/graph_open.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/fs_paths.hpp"
#include "platform/unique_fd.hpp"
#include "proposals/proposal_operations.hpp"
#include "proposals/proposal_paths.hpp"
#include "proposals/proposal_pruning.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/data_dirs.hpp"
#include "state/preferences_store.hpp"
#include "support/log.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/activity_feed.hpp"
#include "versions/history_move.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_pruning.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

VersionSource author_of(const ProposalSource& source) {
  switch (source.type) {
    case ProposalSourceType::User: return VersionSourceHuman{source.identifier, "User"};
    case ProposalSourceType::Ai: return VersionSourceAi{source.identifier, "Claude"};
    case ProposalSourceType::Collaborator: return VersionSourceAi{source.identifier, "Collaborator"};
  }
  return VersionSourceSystem{};
}

struct PathMessages {
  const char* absolute;
  const char* escapes;
  const char* invalid;
  const char* system;
};
constexpr PathMessages kSourceMessages{"Absolute path not allowed in proposal: {}", "Path escapes project root: {}",
                                       "Invalid path characters in proposal: {}",
                                       "Cannot modify Velna system files via proposals"};
constexpr PathMessages kDestinationMessages{"Absolute path not allowed in move destination: {}",
                                            "Move destination escapes project root: {}",
                                            "Invalid path characters in move destination: {}",
                                            "Cannot move files to Velna system paths"};

// Only the folders below the root are the project's: "", "." and "a/.." name
// the root itself, which no operation may replace or delete.
bool names_root(std::string_view path) {
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") return false;
    start = end + 1;
  }
  return true;
}

// Stage files are numbered, so two changes of one path each keep their own
// content (applied in order, the last one wins).
fs::path staged_file(const fs::path& staging, size_t index) { return staging / fmt::format("{}.staged", index); }

Status write_staged(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error_text(errno));
  if (const int err = write_all(fd.fd, text); err != 0) return fail(os_error_text(err));
  return {};
}

// The staged contents reach the disk before any of them replaces a project
// file: one flush of the file system rather than one per file.
Status flush_staging(const fs::path& staging) {
  UniqueFd fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::syncfs(fd.fd) != 0) return fail(fmt::format("Failed to flush staged contents: {}", os_error_text(errno)));
  return {};
}

// What a path held before the accept: its bytes, nothing, or something that
// cannot be recorded (a folder, an unreadable file).
RollbackEntry snapshot(const fs::path& path) {
  RollbackEntry entry{path, std::nullopt, false};
  if (!exists_no_follow(path) && !path_metadata_ok(path)) return entry;
  if (auto bytes = read_whole_file(path)) {
    entry.saved_content = std::move(bytes->bytes);
  } else {
    entry.leave_alone = true;
  }
  return entry;
}

std::optional<std::string> text_of(const RollbackEntry& entry) {
  if (!entry.saved_content || !is_valid_utf8(*entry.saved_content)) return std::nullopt;
  return entry.saved_content;
}

struct AcceptPlan {
  std::vector<RollbackEntry> rollback;
  std::vector<StagedOperation> operations;
  std::map<std::string, std::optional<std::string>> prior_texts;
  // Contents that an operation will replace (a create onto a file, a move
  // onto a file): kept as versions before they are replaced.
  std::vector<std::pair<std::string, std::string>> replaced;
};

Result<AcceptPlan> plan_accept(const fs::path& root, const fs::path& staging, const Proposal& proposal) {
  AcceptPlan plan;
  for (size_t i = 0; i < proposal.changes.size(); ++i) {
    const FileChange& change = proposal.changes[i];
    const fs::path full = join_project_path(root, change.file_path);
    switch (change.operation) {
      case FileOperation::Delete: {
        if (!path_metadata_ok(full) && !exists_no_follow(full)) break;
        plan.rollback.push_back(snapshot(full));
        plan.prior_texts[change.file_path] = text_of(plan.rollback.back());
        plan.operations.push_back(DeleteTarget{full});
        break;
      }
      case FileOperation::Move: {
        if (!change.new_path || (!path_metadata_ok(full) && !exists_no_follow(full))) break;
        const fs::path dest = join_project_path(root, *change.new_path);
        plan.rollback.push_back(snapshot(full));
        plan.prior_texts[change.file_path] = text_of(plan.rollback.back());
        plan.rollback.push_back(snapshot(dest));
        const RollbackEntry& replaced = plan.rollback.back();
        if (replaced.saved_content || replaced.leave_alone) {
          auto text = text_of(replaced);
          if (!text) return fail(fmt::format("Refusing to replace {}: its content cannot be kept as a version", *change.new_path));
          plan.replaced.emplace_back(*change.new_path, std::move(*text));
        }
        plan.operations.push_back(MoveItem{full, dest});
        break;
      }
      case FileOperation::Create:
      case FileOperation::Edit: {
        if (!change.new_content) break;
        plan.rollback.push_back(snapshot(full));
        const RollbackEntry& before = plan.rollback.back();
        plan.prior_texts[change.file_path] = text_of(before);
        if (change.operation == FileOperation::Create && (before.saved_content || before.leave_alone)) {
          auto text = text_of(before);
          if (!text) return fail(fmt::format("Refusing to replace {}: its content cannot be kept as a version", change.file_path));
          plan.replaced.emplace_back(change.file_path, std::move(*text));
        }
        const fs::path staged = staged_file(staging, i);
        if (auto st = write_staged(staged, *change.new_content); !st) {
          return fail(fmt::format("Staging write failed for {}: {}", change.file_path, st.error()));
        }
        plan.operations.push_back(WriteStaged{staged, full});
        break;
      }
    }
  }
  if (auto st = flush_staging(staging); !st) return st.failure();
  return plan;
}

// Versions, read records and the text cache follow the applied changes.
void record_after_steps(const fs::path& root, const Proposal& proposal, const AcceptPlan& plan,
                        const VersionSource& author, bool snapshot_flag) {
  const std::optional<std::string> pid = proposal.id;
  std::vector<ReadRecordUpdate> reads;  // written once, in change order
  for (const FileChange& c : proposal.changes) {
    const auto found = plan.prior_texts.find(c.file_path);
    const std::optional<std::string> prior = found == plan.prior_texts.end() ? std::nullopt : found->second;
    switch (c.operation) {
      case FileOperation::Create:
        if (!c.new_content) break;
        if (snapshot_flag) {
          (void)create_version(root, c.file_path, *c.new_content, author, VersionTrigger::FileCreated, c.description, pid);
        }
        reads.push_back({c.file_path, *c.new_content});
        break;
      case FileOperation::Edit:
        if (!c.new_content) break;
        if (snapshot_flag && prior) {
          (void)create_version_with_before(root, c.file_path, *prior, *c.new_content, author, c.description, proposal.id);
          (void)record_version_created(root, c.file_path, "", author, c.description);
        }
        reads.push_back({c.file_path, *c.new_content});
        break;
      case FileOperation::Delete:
        if (snapshot_flag && prior) {
          (void)create_version_with_before(root, c.file_path, *prior, "", author, c.description, proposal.id);
        }
        reads.push_back({c.file_path, std::nullopt});
        remove_text_cache_entry(root, c.file_path);
        break;
      case FileOperation::Move: {
        if (!c.new_path) break;
        if (snapshot_flag && prior) {
          (void)create_version_with_before(root, c.file_path, *prior, "", author,
                                           fmt::format("Moved to {}", *c.new_path), proposal.id);
          (void)create_version(root, *c.new_path, *prior, author, VersionTrigger::FileCreated,
                               fmt::format("Moved from {}", c.file_path), pid);
        }
        reads.push_back({c.file_path, std::nullopt});
        if (prior) reads.push_back({*c.new_path, *prior});
        (void)rename_version_history(root, c.file_path, *c.new_path);
        (void)rename_named_versions_path(root, c.file_path, *c.new_path);
        (void)rename_activity_path(root, c.file_path, *c.new_path);
        break;
      }
    }
  }
  (void)apply_read_updates(root, reads);
}

// The accepted status, under the proposals file's lock. A busy lock is tried
// once more (a lock abandoned by a crashed connector is cleared after 15 s).
void save_accepted_status(AppState& state, const std::string& id) {
  auto mark = [&](ProposalsState& set) -> Result<ProposalsChange> {
    const auto it = set.proposals.find(id);
    if (it == set.proposals.end()) return ProposalsChange::Unchanged;
    it->second.status = ProposalStatus::Accepted;
    return ProposalsChange::Save;
  };
  auto st = update_proposals(state, mark);
  if (!st) {
    print_line(fmt::format("Warning: could not save the accepted status of {} ({}), trying again", id, st.error()));
    st = update_proposals(state, mark);
  }
  if (!st) print_line(fmt::format("Warning: the accepted status of {} was not saved: {}", id, st.error()));
}

void prune_after_accept(AppState& state, const fs::path& root) {
  if (auto st = load_preferences(state); !st) {
    print_line(fmt::format("Warning: pruning skipped: {}", st.error()));
    return;
  }
  const auto [proposal_pruning, version_pruning] = with_lock(state.preferences, [](const Preferences& p) {
    return std::pair{p.proposal_pruning, p.version_pruning};
  });
  if (proposal_pruning.enabled) {
    if (auto pruned = prune_proposals(state, proposal_pruning); !pruned) {
      print_line(fmt::format("Warning: Proposal pruning failed: {}", pruned.error()));
    }
  }
  if (version_pruning.enabled) auto_prune_versions(root, version_pruning);
}

std::string rollback_message(const std::string& error, const std::vector<fs::path>& not_restored) {
  if (not_restored.empty()) return fmt::format("Proposal failed: {}. All changes have been rolled back.", error);
  std::string list;
  for (const auto& p : not_restored) list += (list.empty() ? "" : ", ") + p.native();
  return fmt::format("Proposal failed: {}. These files could not be put back: {}", error, list);
}

}  // namespace

Status check_proposal_path(const std::string& root, const std::string& path, bool is_destination) {
  const PathMessages& m = is_destination ? kDestinationMessages : kSourceMessages;
  if (is_absolute_proposal_path(path)) return fail(fmt::vformat(m.absolute, fmt::make_format_args(path)));
  if (climbs_above_root(path)) return fail(fmt::vformat(m.escapes, fmt::make_format_args(path)));
  if (path.find('\0') != std::string::npos || path.find("..") != std::string::npos || names_root(path)) {
    return fail(fmt::vformat(m.invalid, fmt::make_format_args(path)));
  }
  if (names_app_file(fs::path(path))) return fail(m.system);
  // Links are followed: a path through a link that leads out is outside.
  if (!resolve_within(fs::path(root), fs::path(path))) {
    return fail(fmt::vformat(m.escapes, fmt::make_format_args(path)));
  }
  return {};
}

Status accept_proposal(AppState& state, const std::string& id) {
  (void)reload_proposals(state);
  const auto found = with_lock(state.proposals, [&](const ProposalsState& set) -> std::optional<Proposal> {
    const auto it = set.proposals.find(id);
    if (it == set.proposals.end()) return std::nullopt;
    return clone_proposal(it->second);
  });
  if (!found) return fail("Proposal not found");
  const Proposal& proposal = *found;
  if (proposal.status != ProposalStatus::Pending) return fail("Proposal is not pending");
  const auto root_text = root_path_copy(state);
  if (!root_text) return fail(std::string(kNoRootPathSet));
  const fs::path root(*root_text);
  if (auto st = load_preferences(state); !st) return st;
  const bool snapshot_flag =
      with_lock(state.preferences, [](const Preferences& p) { return p.auto_versioning.snapshot_on_proposal; });
  const VersionSource author = author_of(proposal.source);

  const std::string& pid = proposal.id;
  if (pid.empty() || pid == "." || pid == ".." || pid.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) {
    return fail(fmt::format("Invalid path characters in proposal: {}", pid));
  }
  for (const FileChange& c : proposal.changes) {
    if (auto st = check_proposal_path(*root_text, c.file_path, false); !st) return st;
    if (c.new_path) {
      if (auto st = check_proposal_path(*root_text, *c.new_path, true); !st) return st;
    }
  }
  const fs::path staging_root = root / kStagingDirName;
  const fs::path staging = staging_root / pid;
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("Failed to create staging directory: {}", os_error_text(ec)));
  set_hidden_attribute(staging_root);

  auto plan = plan_accept(root, staging, proposal);
  if (!plan) {
    remove_staging_dir(staging);
    return plan.failure();
  }
  // Content an operation replaces is kept as a version first, whatever the
  // snapshot setting: the accept never loses what it replaces.
  for (const auto& [path, text] : plan->replaced) {
    (void)create_version(root, path, text, author, VersionTrigger::ExternalChange,
                         fmt::format("Before proposal {} replaced it", pid), pid);
  }

  size_t done = 0;
  CreatedFolders created;
  if (auto st = apply_proposal_operations(plan->operations, done, created); !st) {
    print_line(fmt::format("Proposal {} failed after {} operations, rolling back...", id, done));
    const auto not_restored = rollback_proposal_files(plan->rollback, created);
    remove_staging_dir(staging);
    refresh_graph_after_proposal(state, root, proposal);
    return fail(rollback_message(st.error(), not_restored));
  }
  remove_staging_dir(staging);

  record_after_steps(root, proposal, *plan, author, snapshot_flag);
  refresh_graph_after_proposal(state, root, proposal);
  save_accepted_status(state, id);
  (void)record_proposal_accepted(root, proposal.id, proposal.description, author);
  prune_after_accept(state, root);
  return {};
}

}  // namespace velna
