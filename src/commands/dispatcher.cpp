/*
 * Finds commands by name and runs them. The register functions fill one table the first time any
 * lookup needs it, and it is only read after that. Invoking, testing for a name and listing names
 * all go through this same table, so they agree on which commands exist.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "assistant/desktop_status.hpp"
#include "commands/command_table.hpp"

namespace velna {

// A name added twice keeps the later function, so the order of the register calls decides a clash.
void CommandTable::add(std::string_view name, CommandFn fn) { map_.insert_or_assign(std::string(name), fn); }

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(map_.size());
  for (const auto& [name, fn] : map_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

CommandFn CommandTable::find(std::string_view name) const {
  const auto it = map_.find(std::string(name));
  return it == map_.end() ? nullptr : it->second;
}

namespace {

CommandTable build_table() {
  CommandTable t;
  register_platform_commands(t);
  register_workspace_commands(t);
  register_desktop_status_commands(t);
  register_project_file_commands(t);
  register_version_commands(t);
  register_text_cache_commands(t);
  register_graph_commands(t);
  register_assistant_commands(t);
  register_semantic_commands(t);
  register_proposal_commands(t);
  register_recovery_draft_commands(t);
  register_project_tag_commands(t);
  register_review_commands(t);
  return t;
}

// Initialization of a local static is thread-safe, so concurrent first calls still build the table
// once.
const CommandTable& command_table() {
  static const CommandTable table = build_table();
  return table;
}

}  // namespace

std::vector<std::string> command_names() { return command_table().names(); }

bool has_command(std::string_view name) { return command_table().find(name) != nullptr; }

bool invoke_handler(CommandHost& host, CommandInvoke& invoke) {
  const CommandFn fn = command_table().find(invoke.name);
  if (!fn) return false;
  fn(host, invoke);
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace velna
