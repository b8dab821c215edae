// The command table rows of our own for a project a sync client carries:
// its conflict copies listed and opened as a merge review, and the data
// folder kept out of the sync when a project opens.
#include "commands/sync_commands.hpp"

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/sync_merge_proposal.hpp"
#include "support/log.hpp"
#include "sync/conflict_scan.hpp"
#include "sync/sync_exclusion.hpp"

namespace velna {
namespace {

Result<std::vector<SyncConflict>> list_sync_conflicts(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");
  return undecided_sync_conflicts(state, find_sync_conflicts(*root));
}

void cmd_list_sync_conflicts(CommandHost& h, CommandInvoke& inv) {
  run_async(inv, [&state = h.state] { return list_sync_conflicts(state); });
}
void cmd_open_sync_conflict(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& copy) { return open_sync_conflict(h.state, copy); }, arg::string("copy"));
}

}  // namespace

void keep_data_folder_local_at_open(const std::string& root, AppHandle& app) {
  auto marked = keep_data_folder_local(root);
  if (!marked) {
    print_line(fmt::format("Warning: {}", marked.error()));
    return;
  }
  if (!*marked || !(*marked)->added) return;
  const auto& m = **marked;
  print_line(fmt::format("Velna's data folder is kept out of {}'s sync: {}", m.client, m.place));
  if (app.emit) {
    json::Value payload{{"client", m.client}, {"place", m.place}};
    app.emit(kSyncExclusionEvent, payload.dump());
  }
}

void register_sync_commands(CommandTable& t) {
  t.add("list_sync_conflicts", cmd_list_sync_conflicts);
  t.add("open_sync_conflict", cmd_open_sync_conflict);
}

}  // namespace velna
