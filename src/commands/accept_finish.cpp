// The steps after an accept's commit.
#include "commands/accept_finish.hpp"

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
#include "proposals/proposal_operations.hpp"
#include "proposals/proposal_paths.hpp"
#include "proposals/proposal_pruning.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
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

namespace velna {
namespace fs = std::filesystem;

// Brings the records kept beside the documents into line with the accepted changes. One pass
// handles each change in proposal order and gathers the read updates and moves, which are then
// applied in one batch each. The function returns nothing and discards the results of the history,
// read, named-version and activity updates, so a failure there does not reach the caller.
void carry_accepted_changes(const fs::path& root, const Proposal& proposal, const PriorTexts& prior_texts) {
  std::vector<ReadRecordUpdate> reads;
  std::vector<std::pair<std::string, std::string>> moves;
  for (const FileChange& c : proposal.changes) {
    switch (c.operation) {
      case FileOperation::Create:
      case FileOperation::Edit:
        if (c.new_content) reads.push_back({c.file_path, *c.new_content});
        break;
      case FileOperation::Delete:
        // An update without text says that nothing is left to read at this path; a move uses the
        // same for its old path.
        reads.push_back({c.file_path, std::nullopt});
        remove_text_cache_entry(root, c.file_path);
        break;
      case FileOperation::Move: {
        if (!c.new_path) break;
        reads.push_back({c.file_path, std::nullopt});
        const auto prior = prior_texts.find(c.file_path);
        // A move brings no new text of its own, so the new path takes the text held before the
        // accept. Moving a.md to b.md with prior text "x" adds a.md without text and b.md with
        // "x"; when no prior text is known, b.md gets no update.
        if (prior != prior_texts.end() && prior->second) reads.push_back({*c.new_path, *prior->second});
        (void)rename_version_history(root, c.file_path, *c.new_path);
        moves.emplace_back(c.file_path, *c.new_path);
        break;
      }
    }
  }
  (void)apply_read_updates(root, reads);
  if (!moves.empty()) {
    (void)rename_named_versions_paths(root, moves);
    (void)rename_activity_paths(root, moves);
  }
}

// Names the files whose histories the accept touched, as input for prune_after_accept. A moved
// file is listed under its new path, where carry_accepted_changes has its history renamed to.
// Duplicates are kept, so a file with a new version that was also moved can appear twice.
std::vector<std::string> histories_changed(const std::vector<NewVersion>& versions, const Proposal& proposal) {
  std::vector<std::string> files;
  for (const auto& v : versions) files.push_back(v.file_path);
  for (const FileChange& c : proposal.changes) {
    if (c.operation == FileOperation::Move && c.new_path) files.push_back(*c.new_path);
  }
  return files;
}

void prune_after_accept(AppState& state, const fs::path& root, const std::vector<std::string>& histories,
                        FlushGroup& commit_mark) {
  // Without readable preferences the limits are unknown, so neither kind of pruning runs; the
  // accept itself is not failed for it.
  if (auto st = load_preferences(state); !st) {
    print_line(fmt::format("Warning: pruning skipped: {}", st.error()));
    return;
  }
  // Both settings are copied out under the lock, so the pruning below works on a fixed pair and
  // does not hold up other users of the preferences.
  const auto [proposal_pruning, version_pruning] = with_lock(state.preferences, [](const Preferences& p) {
    return std::pair{p.proposal_pruning, p.version_pruning};
  });
  if (proposal_pruning.enabled) {
    // Unflushed, a power cut could keep the pruning and lose the mark: the
    // recovery would then keep the changes without knowing they were saved.
    (void)flush_all(commit_mark);
    // A failure here is only reported, and the version pruning below still runs.
    if (auto pruned = prune_proposals(state, proposal_pruning); !pruned) {
      print_line(fmt::format("Warning: Proposal pruning failed: {}", pruned.error()));
    }
  }
  // Reached whether or not proposal pruning is enabled; the version settings are handed over
  // whole, without a test of them here.
  prune_versions_after_change(root, version_pruning, histories);
}
}  // namespace velna
