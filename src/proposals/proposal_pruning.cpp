// Proposal pruning by age and by the size of the proposals file.
#include "proposals/proposal_pruning.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "proposals/decision_records.hpp"
#include "proposals/proposals_file.hpp"
#include "state/data_dirs.hpp"
#include "state/preferences_store.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

// Drops finished proposals by age or file size, and measures the file on disk, a missing one
// counting as 0 bytes. prune_proposals decides inside the edit it hands to update_proposals, so it
// judges a set reloaded under the file's lock, and the edit fills `result` by reference. Decision
// records are removed and the remaining totals taken only once that update has succeeded.
Result<std::uint64_t> stored_file_size(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::uint64_t{0};
    return fail(fmt::format("Failed to get proposals file size: {}", os_error_text(errno)));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<std::uint64_t> proposals_file_size(AppState& state) {
  const auto path = proposals_file_path(state);
  if (!path) return std::uint64_t{0};
  return stored_file_size(*path);
}

Result<PruneResult> prune_proposals(AppState& state, const ProposalPruningSettings& settings) {
  PruneResult result;
  if (!settings.enabled) return result;
  const auto path = proposals_file_path(state);
  if (!path) return result;
  const std::uint64_t max_bytes = std::uint64_t{settings.max_size_mb} * kMegabyte;
  const std::int64_t max_age = std::int64_t{settings.max_age_days} * 86'400;
  const DateTime now = utc_now();

  auto st = update_proposals(state, [&](ProposalsState& set) -> Result<ProposalsChange> {
    // Ids are copied out first: erasing from the map while walking it would invalidate the loop's
    // iterator.
    std::vector<std::pair<std::string, DateTime>> terminal;
    for (const auto& [id, p] : set.proposals) {
      if (p.status != ProposalStatus::Pending) terminal.emplace_back(id, p.timestamp);
    }
    std::stable_sort(terminal.begin(), terminal.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // Measured before anything is erased. When the size cannot be read, `over` stays false and
    // only the age limit applies.
    const auto size = stored_file_size(*path);
    const bool over = size && *size > max_bytes;  // one measurement decides for the pass
    for (const auto& [id, stamp] : terminal) {
      // Age in whole seconds, rounded down: now 100 s 200 ns against a stamp of 40 s 500 ns gives
      // 100 - 40 - 1 = 59. An age equal to the limit is kept, and so is a stamp in the future,
      // whose age is negative.
      const std::int64_t age = now.seconds - stamp.seconds - (now.nanos < stamp.nanos ? 1 : 0);
      if (over || age > max_age) {
        set.proposals.erase(id);
        result.deleted_ids.push_back(id);
      }
    }
    return result.deleted_ids.empty() ? ProposalsChange::Unchanged : ProposalsChange::Save;
  });
  // deleted_ids may already be filled when the save fails; returning here keeps the decision
  // records of proposals that were not removed from the file.
  if (!st) return st.failure();
  // A proposal gone from the file is never reverted: Velna's record of its
  // decisions (and the old bytes it spares) goes with it.
  if (auto dir = open_current_project(state)) {
    for (const auto& id : result.deleted_ids) remove_decision_record(*dir, id);
  }

  result.deleted_count = result.deleted_ids.size();
  result.remaining_count = with_lock(state.proposals, [](const ProposalsState& p) { return p.proposals.size(); });
  // Measured again because the save changed the file. A failed measurement reads as 0 and so gives
  // no warning.
  const auto remaining = stored_file_size(*path);
  result.remaining_size_bytes = remaining ? *remaining : 0;
  if (result.remaining_size_bytes > max_bytes) {
    result.warning = fmt::format(
        "Proposal storage ({:.1f} MB) exceeds limit ({} MB) but all remaining proposals are pending and protected",
        static_cast<double>(result.remaining_size_bytes) / kMegabyte, settings.max_size_mb);
  }
  return result;
}

Result<PruneResult> prune_proposals_manual(AppState& state) {
  if (auto st = load_preferences(state); !st) return st.failure();
  auto settings = with_lock(state.preferences, [](const Preferences& p) { return p.proposal_pruning; });
  settings.enabled = true;
  return prune_proposals(state, settings);
}

}  // namespace velna
