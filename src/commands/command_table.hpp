#pragma once
// The table from command name to the wrapper that reads the command's
// arguments, runs its body and answers. Each group of commands adds its rows
// through its own register function.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/dispatcher.hpp"

namespace velna {

using CommandFn = void (*)(CommandHost&, CommandInvoke&);

class CommandTable {
 public:
  void add(std::string_view name, CommandFn fn);
  CommandFn find(std::string_view name) const;
  size_t size() const { return map_.size(); }
  std::vector<std::string> names() const;  // sorted

 private:
  std::unordered_map<std::string, CommandFn> map_;
};

// One register function per group of commands.
void register_platform_commands(CommandTable& table);
void register_workspace_commands(CommandTable& table);
void register_project_file_commands(CommandTable& table);
void register_version_commands(CommandTable& table);
void register_text_cache_commands(CommandTable& table);
void register_graph_commands(CommandTable& table);
void register_assistant_commands(CommandTable& table);
void register_semantic_commands(CommandTable& table);
void register_proposal_commands(CommandTable& table);
void register_recovery_draft_commands(CommandTable& table);
void register_project_tag_commands(CommandTable& table);
void register_review_commands(CommandTable& table);

}  // namespace velna
