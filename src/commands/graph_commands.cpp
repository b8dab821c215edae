// The command table rows of the link-graph commands.
#include "commands/command_table.hpp"
#include "commands/graph_bodies.hpp"
#include "commands/invoke.hpp"
#include "graph/graph_saver.hpp"

namespace velna {
namespace {

// A command that takes the graph runs on a background task when it would
// wait for it (the stored index of a project just opened still being read,
// or a refresh holding it): the calling thread is the window's, which the
// read of a large project's index would otherwise hold for many seconds.
// The body must not refer to the host, which does not outlive the call.
template <class Body, class... Specs>
void run_on_graph(CommandHost& h, CommandInvoke& inv, Body&& body, Specs... specs) {
  if (graph_would_wait(h.state)) return run_async(inv, std::forward<Body>(body), specs...);
  run_sync(inv, std::forward<Body>(body), specs...);
}

void cmd_get_graph_index(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(h, inv, [&state = h.state] { return ok(get_graph_index_text(state)); });
}
void cmd_get_graph_overview(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(h, inv, [&state = h.state] { return ok(get_graph_overview_text(state)); });
}
void cmd_get_graph_updated_at(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(h, inv, [&state = h.state] { return ok(get_graph_updated_at(state)); });
}
void cmd_rebuild_graph_index(CommandHost& h, CommandInvoke& inv) {
  if (!inv.stream) return run_sync(inv, [&] { return rebuild_graph_index_command(h.state); });
  // The reply is the whole index: at 100,000 notes over a gigabyte of text,
  // which is not held whole beside the new index when it can go straight out.
  if (auto st = rebuild_graph_index_streamed_command(h.state, inv.stream); !st) return reply_error(inv, st.error());
  inv.reply(CommandReply{CommandReply::Kind::Json, {}, true});
}
void cmd_start_graph_rebuild(CommandHost& h, CommandInvoke& inv) {
  // The page opening a project asks only for what changed since the stored
  // index ("whenStale": true); without it, a full rebuild.
  const auto when_stale = lookup_arg_value(inv, "whenStale");
  const bool only_when_stale = when_stale && *when_stale && (**when_stale)->is_boolean() && (**when_stale)->get<bool>();
  run_sync(inv, [&] { return start_graph_rebuild_command(h.state, h.app, only_when_stale); });
}
void cmd_get_backlinks(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv, [&state = h.state](const std::string& path) { return ok(get_backlinks(state, path)); },
      arg::string("filePath"));
}
void cmd_get_file_graph_context(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv, [&state = h.state](const std::string& path) { return ok(get_file_graph_context(state, path)); },
      arg::string("filePath"));
}
void cmd_resolve_wiki_link_command(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::string& target, const std::optional<std::string>& source_path) {
        return resolve_wiki_link_command(state, target, source_path);
      },
      arg::string("target"), arg::optional_string("sourcePath"));
}
void cmd_update_wiki_link(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::string& path, std::uint64_t line, const std::string& old_target,
                         const std::string& new_target) {
        return update_wiki_link(state, path, line, old_target, new_target);
      },
      arg::string("filePath"), arg::usize("line"), arg::string("oldTarget"), arg::string("newTarget"));
}
void cmd_remove_wiki_link(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::string& path, std::uint64_t line, const std::string& target) {
        return remove_wiki_link(state, path, line, target);
      },
      arg::string("filePath"), arg::usize("line"), arg::string("target"));
}
void cmd_update_markdown_tags(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::string& path, const std::vector<std::string>& tags) {
        return update_markdown_tags(state, path, tags);
      },
      arg::string("filePath"), arg::string_list("tags"));
}
void cmd_update_external_tags(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::string& path, const std::vector<std::string>& tags) {
        return update_external_tags(state, path, tags);
      },
      arg::string("filePath"), arg::string_list("tags"));
}
void cmd_scan_rename_link_updates(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::string& old_path, const std::string& new_path) {
        return scan_rename_link_updates_command(state, old_path, new_path);
      },
      arg::string("oldPath"), arg::string("newPath"));
}
void cmd_apply_rename_link_updates(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::vector<LinkReplacement>& replacements) {
        return apply_rename_link_updates(state, replacements);
      },
      arg::record<std::vector<LinkReplacement>>("replacements"));
}

}  // namespace

void register_graph_commands(CommandTable& t) {
  t.add("get_graph_index", cmd_get_graph_index);
  t.add("get_graph_updated_at", cmd_get_graph_updated_at);
  t.add("get_graph_overview", cmd_get_graph_overview);
  t.add("rebuild_graph_index", cmd_rebuild_graph_index);
  t.add("start_graph_rebuild", cmd_start_graph_rebuild);
  t.add("get_backlinks", cmd_get_backlinks);
  t.add("get_file_graph_context", cmd_get_file_graph_context);
  t.add("resolve_wiki_link_command", cmd_resolve_wiki_link_command);
  t.add("update_wiki_link", cmd_update_wiki_link);
  t.add("remove_wiki_link", cmd_remove_wiki_link);
  t.add("update_markdown_tags", cmd_update_markdown_tags);
  t.add("update_external_tags", cmd_update_external_tags);
  t.add("scan_rename_link_updates", cmd_scan_rename_link_updates);
  t.add("apply_rename_link_updates", cmd_apply_rename_link_updates);
}

}  // namespace velna
