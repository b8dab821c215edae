#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include "assistant/desktop_status.hpp"
#include "commands/command_table.hpp"

namespace velna {

void CommandTable::add(std::string_view name, CommandFn fn) { map_.insert_or_assign(std::string(name), fn); }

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
  register_semantic_commands(t);
  register_version_commands(t);
  register_text_cache_commands(t);
  register_graph_commands(t);
  register_assistant_commands(t);
  return t;
}

}  // namespace

bool invoke_handler(CommandHost& host, CommandInvoke& invoke) {
  static const CommandTable table = build_table();
  const CommandFn fn = table.find(invoke.name);
  if (!fn) return false;
  fn(host, invoke);
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace velna
