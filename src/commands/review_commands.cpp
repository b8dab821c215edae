// The command table rows of our own that the assistant's review and the
// history need beside the documented ones: what a checkpoint lacks of the
// project now, and reverting an accepted proposal (and what that would do).
#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/proposal_revert.hpp"
#include "proposals/checkpoint_additions.hpp"

namespace velna {
namespace {

// Reads every note of the project: on a task of its own, as the checkpoint comparisons.
void cmd_get_checkpoint_additions(CommandHost& h, CommandInvoke& inv) {
  run_async(
      inv, [&state = h.state](const std::string& id) { return get_checkpoint_additions(state, id); },
      arg::string("checkpointId"));
}
void cmd_revert_proposal(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& id) { return revert_proposal(h.state, id); }, arg::string("id"));
}
// What revert_proposal would write, move and delete, for the page to show
// before it runs; changes nothing.
void cmd_preview_revert_proposal(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& id) -> Result<JsonText> {
        auto text = preview_revert_text(h.state, id);
        if (!text) return text.failure();
        return JsonText{std::move(*text)};
      },
      arg::string("id"));
}

}  // namespace

void register_review_commands(CommandTable& t) {
  t.add("get_checkpoint_additions", cmd_get_checkpoint_additions);
  t.add("revert_proposal", cmd_revert_proposal);
  t.add("preview_revert_proposal", cmd_preview_revert_proposal);
}

}  // namespace velna
