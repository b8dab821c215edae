// The command table rows of the proposal and checkpoint commands.
#include <fmt/format.h>

#include "commands/checkpoint_file_restore.hpp"
#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/accept_review.hpp"
#include "commands/proposal_accept.hpp"
#include "proposals/checkpoint_pruning.hpp"
#include "proposals/checkpoint_restore.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/checkpoint_take.hpp"
#include "proposals/proposal_pruning.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/restore_events.hpp"

namespace velna {
namespace {

// The pattern of the rows below: a handler names its arguments with arg:: readers, in the same
// order as the lambda's parameters. The string is the key the caller sends; the parameter's own
// name is free. The result or error of the called function is handed on as the lambda's return
// value, so a handler holds no logic of its own.
void cmd_get_proposal(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& id) { return get_proposal(h.state, id); }, arg::string("id"));
}
void cmd_get_all_proposals(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_all_proposals(h.state); });
}
void cmd_get_pending_proposals(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_pending_proposals(h.state); });
}
void cmd_check_proposal_stale(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& id) { return check_proposal_stale(h.state, id); }, arg::string("id"));
}
// Gives no positions, so `chosen` keeps its default of nullopt and every change still undecided is
// applied. It runs synchronously, as the accept belongs on the UI thread.
void cmd_accept_proposal(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& id) { return accept_proposal(h.state, id); }, arg::string("id"));
}
void cmd_reject_proposal(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& id, const std::optional<std::string>& reason) { return reject_proposal(h.state, id, reason); },
      arg::string("id"), arg::optional_string("reason"));
}
// Deciding some changes of a proposal: "changes" holds their positions in
// the proposal's changes.
void cmd_accept_proposal_changes(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& id, const std::vector<std::uint64_t>& changes) {
        // The list turns into an engaged optional even when it is empty. An empty "changes"
        // therefore ends in "No changes chosen" and does not fall back to accepting the whole
        // proposal, as nullopt would. With [0, 2], only the first and third changes are applied.
        return accept_proposal(h.state, id, changes);
      },
      arg::string("id"), arg::usize_list("changes"));
}
// Accepting chosen changes as the review showed them: "changes" holds, per
// change, its position, "seen" (the SHA-256 of the file's text the review
// showed, "" for nothing there) and optionally "text" (what to write).
void cmd_accept_reviewed_changes(CommandHost& h, CommandInvoke& inv) {
  // The vector needs ReviewedChoice as a complete type, while proposal_accept.hpp only declares it
  // forward; the include of accept_review.hpp must stay for this handler.
  run_sync(
      inv,
      [&](const std::string& id, const std::vector<ReviewedChoice>& changes) {
        return accept_reviewed_changes(h.state, id, changes);
      },
      arg::string("id"), arg::record<std::vector<ReviewedChoice>>("changes"));
}
void cmd_reject_proposal_changes(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& id, const std::vector<std::uint64_t>& changes, const std::optional<std::string>& reason) {
        // The order differs on the two sides: the readers give id, changes, reason, but
        // reject_proposal takes the reason before the positions. Keep the readers in step with the
        // lambda's parameters, not with this call.
        return reject_proposal(h.state, id, reason, changes);
      },
      arg::string("id"), arg::usize_list("changes"), arg::optional_string("reason"));
}
void cmd_get_proposal_stats(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_proposal_stats(h.state); });
}
void cmd_prune_proposals_manual(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return prune_proposals_manual(h.state); });
}
// The commands that read every note of the project (a checkpoint and the
// comparisons with one) run on a task of their own: at 100,000 notes they take
// many seconds, which the commands asked for after them do not wait for.
void cmd_create_checkpoint(CommandHost& h, CommandInvoke& inv) {
  // The work can outlive this function, so the closure takes no blanket reference capture as the
  // synchronous rows do. It binds a reference to the AppState alone, which has to live until the
  // task ends; the arguments reach it as parameters.
  run_async(
      inv,
      [&state = h.state](const std::string& trigger, const std::optional<std::string>& description) {
        return create_checkpoint(state, trigger, description);
      },
      arg::string("trigger"), arg::optional_string("description"));
}
void cmd_get_all_checkpoints(CommandHost& h, CommandInvoke& inv) {
  // The return type is spelled out because the two returns differ in type, a failure and a vector,
  // and a lambda cannot deduce one type from both.
  run_sync(inv, [&]() -> Result<std::vector<Checkpoint>> {
    auto index = load_checkpoint_index(h.state);
    if (!index) return index.failure();
    // The index is a local that ends with this call, so its list can be moved out instead of
    // copying every checkpoint.
    return std::move(index->checkpoints);
  });
}
void cmd_get_checkpoint_by_id(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& id) { return get_checkpoint_by_id(h.state, id); }, arg::string("checkpointId"));
}
void cmd_get_baseline_checkpoint_id(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_baseline_checkpoint_id(h.state); });
}
void cmd_get_checkpoint_diff(CommandHost& h, CommandInvoke& inv) {
  run_async(
      inv, [&state = h.state](const std::string& id) { return get_checkpoint_diff(state, id); },
      arg::string("checkpointId"));
}
// "against": "disk" (the default: what the files now differ in) or "previous"
// (what the checkpoint changed against the one before it).
Result<CheckpointComparison> comparison_named(const std::optional<std::string>& against) {
  // A missing argument means the disk comparison, but an empty string does not: it matches neither
  // name and fails. The match is exact, so "Disk" gives "Unknown comparison: Disk".
  if (!against || *against == "disk") return CheckpointComparison::Disk;
  if (*against == "previous") return CheckpointComparison::Previous;
  return fail(fmt::format("Unknown comparison: {}", *against));
}
void cmd_get_checkpoint_changes(CommandHost& h, CommandInvoke& inv) {
  run_async(
      inv,
      [&state = h.state](const std::string& id,
                         const std::optional<std::string>& against) -> Result<std::vector<CheckpointChange>> {
        // The name is resolved first, so an unknown one ends the command with that error before
        // any checkpoint is compared.
        auto comparison = comparison_named(against);
        if (!comparison) return comparison.failure();
        return get_checkpoint_changes(state, id, *comparison);
      },
      arg::string("checkpointId"), arg::optional_string("against"));
}
void cmd_get_checkpoint_file_text(CommandHost& h, CommandInvoke& inv) {
  run_async(
      inv,
      [&state = h.state](const std::string& id, const std::string& path) {
        return get_checkpoint_file_text(state, id, path);
      },
      arg::string("checkpointId"), arg::string("filePath"));
}
void cmd_get_uncheckpointed_changes(CommandHost& h, CommandInvoke& inv) {
  run_async(inv, [&state = h.state] { return get_uncheckpointed_changes(state); });
}
// Commands asked for later do not wait for this one, so a caller that needs the restored files
// must wait for its result before reading them.
void cmd_restore_to_checkpoint(CommandHost& h, CommandInvoke& inv) {
  run_async(
      inv, [&state = h.state](const std::string& id) { return restore_to_checkpoint(state, id); },
      arg::string("checkpointId"));
}
// Unlike the restore of a whole checkpoint, this handles one path and runs synchronously, so
// commands asked for after it find it finished.
void cmd_restore_file_from_checkpoint(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& id, const std::string& path) { return restore_file_from_checkpoint(h.state, id, path); },
      arg::string("checkpointId"), arg::string("filePath"));
}
// The list of files comes from the caller's arguments, not from a restore run here, so it is the
// caller that says what was restored.
void cmd_log_restore_event(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& id, const std::vector<std::string>& files) { return log_restore_event(h.state, id, files); },
      arg::string("checkpointId"), arg::string_list("filesRestored"));
}
void cmd_get_restore_events(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_restore_events(h.state); });
}
void cmd_get_checkpoint_stats(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_checkpoint_stats(h.state); });
}
void cmd_prune_checkpoints_manual(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return prune_checkpoints_manual(h.state); });
}

}  // namespace

// The handlers have internal linkage, so this function is the only way to them from outside. A new
// command needs both a handler above and a row here. The strings are what callers ask for:
// renaming one breaks its callers without a compile error, while a handler can be renamed freely.
void register_proposal_commands(CommandTable& t) {
  t.add("get_proposal", cmd_get_proposal);
  t.add("get_all_proposals", cmd_get_all_proposals);
  t.add("get_pending_proposals", cmd_get_pending_proposals);
  t.add("check_proposal_stale", cmd_check_proposal_stale);
  t.add("accept_proposal", cmd_accept_proposal);
  t.add("reject_proposal", cmd_reject_proposal);
  t.add("accept_proposal_changes", cmd_accept_proposal_changes);
  t.add("reject_proposal_changes", cmd_reject_proposal_changes);
  t.add("accept_reviewed_changes", cmd_accept_reviewed_changes);
  t.add("get_proposal_stats", cmd_get_proposal_stats);
  t.add("prune_proposals_manual", cmd_prune_proposals_manual);
  t.add("create_checkpoint", cmd_create_checkpoint);
  t.add("get_all_checkpoints", cmd_get_all_checkpoints);
  t.add("get_checkpoint_by_id", cmd_get_checkpoint_by_id);
  t.add("get_baseline_checkpoint_id", cmd_get_baseline_checkpoint_id);
  t.add("get_checkpoint_diff", cmd_get_checkpoint_diff);
  t.add("get_checkpoint_changes", cmd_get_checkpoint_changes);
  t.add("get_checkpoint_file_text", cmd_get_checkpoint_file_text);
  t.add("get_uncheckpointed_changes", cmd_get_uncheckpointed_changes);
  t.add("restore_to_checkpoint", cmd_restore_to_checkpoint);
  t.add("restore_file_from_checkpoint", cmd_restore_file_from_checkpoint);
  t.add("log_restore_event", cmd_log_restore_event);
  t.add("get_restore_events", cmd_get_restore_events);
  t.add("get_checkpoint_stats", cmd_get_checkpoint_stats);
  t.add("prune_checkpoints_manual", cmd_prune_checkpoints_manual);
}

}  // namespace velna
