// Undoing an accept that failed or was cut short before its commit.
#include "commands/accept_rollback.hpp"

#include "commands/accept_plan.hpp"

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
namespace {

// Made by the record's accept: stamped at or after its start (a second's
// leeway for the rounding of stored times).
bool since_start(const DateTime& stamp, const IntentRecord& record) {
  return stamp.seconds >= record.started_at.seconds - 1;
}

}  // namespace

std::string listed(const std::vector<std::string>& paths) {
  constexpr size_t kShown = 10;
  std::string list;
  for (size_t i = 0; i < paths.size() && i < kShown; ++i) list += (i == 0 ? "" : ", ") + paths[i];
  if (paths.size() > kShown) list += fmt::format(" and {} more", paths.size() - kShown);
  return list;
}

std::string rollback_message(const std::string& error, const std::vector<std::string>& not_restored) {
  if (not_restored.empty()) return fmt::format("Proposal failed: {}. All changes have been rolled back.", error);
  return fmt::format("Proposal failed: {}. These files could not be put back: {}", error, listed(not_restored));
}

// The `id` member of the accepted proposal, which names its staging folder
// and is written into its versions and events (the record's proposal_id is
// the proposal's key in the file, almost always the same text).
const std::string& accepted_id(const IntentRecord& record) {
  return record.staging.empty() ? record.proposal_id : record.staging;
}

NamedVersions named_versions(const fs::path& root, const IntentRecord& record) {
  std::map<std::string, std::vector<std::string>> ids_by_path;
  for (const auto& v : record.versions) ids_by_path[v.path].push_back(v.version_id);
  NamedVersions named;
  for (const auto& [path, ids] : ids_by_path) {
    auto index = load_version_index(root, path);
    if (!index) continue;  // nothing can be told of it, nor taken out of it
    for (const auto& id : ids) {
      const auto v = std::find_if(index->versions.begin(), index->versions.end(),
                                  [&](const FileVersion& f) { return f.version_id == id; });
      if (v == index->versions.end()) {
        ++named.missing;
      } else if (v->proposal_id == accepted_id(record) && since_start(v->timestamp, record)) {
        named.own.emplace_back(path, id);
      } else if (!named.foreign) {
        named.foreign = fmt::format("the version {} of {} was not recorded by this accept", id, path);
      }
    }
  }
  return named;
}

// Undoes everything the accept did (the change failed before it was
// committed): puts every path back and takes out the versions and events it
// recorded, and only those (an event id is short: an older event may share it).
std::vector<std::string> undo_accept(const ProjectDir& dir, const IntentRecord& record) {
  const fs::path& root = dir.root;
  // The put-back's temp files go into the accept's staging folder: Velna's
  // own, swept when stale, never the user's folders.
  std::optional<Opened> staging;
  if (!record.staging.empty() && is_single_folder_name(record.staging)) {
    if (auto made = make_folders(dir, staging_path(record.staging), Links::None)) staging = std::move(*made);
  }
  auto not_restored = put_back_originals(dir, record, staging ? staging->fd.fd : -1);
  if (auto st = remove_versions(root, named_versions(root, record).own); !st) {
    print_line(fmt::format("Warning: the versions of proposal {} could not all be taken out: {}", record.proposal_id,
                           st.error()));
  }
  std::set<std::string> versioned;
  for (const auto& v : record.versions) versioned.insert(v.path);
  // The accept's events: its proposal's, or the version events it records
  // for its files, which name no version (a save's event names its own).
  const auto own_event = [&](const ActivityEvent& e) {
    if (!since_start(e.timestamp, record)) return false;
    if (e.proposal_id) return *e.proposal_id == accepted_id(record);
    return e.activity_type == ActivityType::VersionCreated && e.version_id.value_or("x").empty() && e.file_path &&
           versioned.contains(*e.file_path);
  };
  if (auto st = remove_activities(root, record.events, own_event); !st) {
    print_line(fmt::format("Warning: the activity of proposal {} could not all be taken out: {}", record.proposal_id,
                           st.error()));
  }
  return not_restored;
}

}  // namespace velna
