// The command table rows of file versions, named versions, working changes,
// history statistics and the activity feed.
#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/version_bodies.hpp"

namespace velna {
namespace {

using S = const std::string&;
using OptS = const std::optional<std::string>&;

// Connects the version commands to their bodies. Registration puts a handler in the table under
// its command name; when called, the handler gives `run_sync` the invocation, a lambda and
// descriptions of the arguments. The lambda receives the decoded arguments in the order of those
// descriptions and passes them, with the application state from the host, to the body, whose
// result is the command's answer. No checks on paths or ids are made here, as they belong to the
// bodies.
void cmd_create_file_version(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](S path, S trigger, OptS description) { return create_file_version(h.state, path, trigger, description); },
      arg::string("filePath"), arg::string("trigger"), arg::optional_string("description"));
}
void cmd_get_file_versions(CommandHost& h, CommandInvoke& inv) {
  // The lambda captures by reference and relies on running within this call. A handler moved to
  // `run_async` should capture the state itself, as the text cache commands do with `&state =
  // h.state`.
  run_sync(
      inv, [&](S path, std::optional<std::uint64_t> limit) { return get_file_versions(h.state, path, limit); },
      arg::string("filePath"), arg::optional_usize("limit"));
}
void cmd_get_latest_version(CommandHost& h, CommandInvoke& inv) {
  // A file without versions is answered with an empty optional, which is distinct from a failure.
  run_sync(inv, [&](S path) { return get_latest_version(h.state, path); }, arg::string("filePath"));
}
void cmd_has_file_versions(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](S path) { return has_file_versions(h.state, path); }, arg::string("filePath"));
}
void cmd_get_version_content(CommandHost& h, CommandInvoke& inv) {
  // Path and id have the same type, so swapping the two descriptions would still compile and would
  // hand the id over as the path. Keep their order equal to that of the lambda's parameters.
  run_sync(
      inv, [&](S path, S id) { return get_version_content(h.state, path, id); }, arg::string("filePath"),
      arg::string("versionId"));
}
void cmd_get_version_before_content(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](S path, S id) { return get_version_before_content(h.state, path, id); }, arg::string("filePath"),
      arg::string("versionId"));
}
void cmd_restore_file_to_version(CommandHost& h, CommandInvoke& inv) {
  // No clock is passed, so the restore runs with the default one; the parameter exists on the body
  // for callers that need to supply another.
  run_sync(
      inv, [&](S path, S id) { return restore_file_to_version(h.state, path, id); }, arg::string("filePath"),
      arg::string("versionId"));
}
void cmd_restore_file_to_version_before(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](S path, S id) { return restore_file_to_version_before(h.state, path, id); }, arg::string("filePath"),
      arg::string("versionId"));
}
void cmd_delete_file_version(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](S path, S id) { return delete_file_version(h.state, path, id); }, arg::string("filePath"),
      arg::string("versionId"));
}
void cmd_update_version_description(CommandHost& h, CommandInvoke& inv) {
  // The description stays optional all the way to the store, so a missing one is not turned into
  // an empty string here.
  run_sync(
      inv, [&](S path, S id, OptS description) { return update_version_description(h.state, path, id, description); },
      arg::string("filePath"), arg::string("versionId"), arg::optional_string("description"));
}
void cmd_create_named_version(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](S path, S id, S name, OptS label, OptS color) {
        // Name, label and color follow one another in the body's signature, and label and color
        // share a type, so the compiler would not notice if those two were exchanged.
        return create_named_version(h.state, path, id, name, label, color);
      },
      arg::string("filePath"), arg::string("versionId"), arg::string("name"), arg::optional_string("label"),
      arg::optional_string("color"));
}
// Here the path is optional, unlike in the other commands that take one: leaving it out asks for
// the named versions of the whole project.
void cmd_get_named_versions(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](OptS path) { return get_named_versions(h.state, path); }, arg::optional_string("filePath"));
}
void cmd_update_named_version(CommandHost& h, CommandInvoke& inv) {
  // Takes the id of the named version, not a file path with a version id as its creation does.
  run_sync(
      inv, [&](S id, OptS name, OptS color) { return update_named_version(h.state, id, name, color); },
      arg::string("id"), arg::optional_string("name"), arg::optional_string("color"));
}
void cmd_delete_named_version(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](S id) { return delete_named_version(h.state, id); }, arg::string("id"));
}
void cmd_get_files_needing_versioning(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_files_needing_versioning(h.state); });
}
void cmd_get_working_changes(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_working_changes(h.state); });
}
void cmd_get_version_stats(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_version_stats(h.state); });
}
void cmd_prune_versions_manual(CommandHost& h, CommandInvoke& inv) {
  // Takes no settings from the caller: the body reads the stored preferences, and the default
  // clock is used.
  run_sync(inv, [&] { return prune_versions_manual(h.state); });
}
void cmd_get_activity_feed(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](std::optional<std::uint64_t> limit) { return get_activity_feed(h.state, limit); },
      arg::optional_usize("limit"));
}

}  // namespace

// The strings are the names by which commands are called, so changing one breaks its callers even
// though everything still compiles. The handlers are local to this source file, so one that is not
// added here cannot be reached from elsewhere.
void register_version_commands(CommandTable& t) {
  t.add("create_file_version", cmd_create_file_version);
  t.add("get_file_versions", cmd_get_file_versions);
  t.add("get_latest_version", cmd_get_latest_version);
  t.add("has_file_versions", cmd_has_file_versions);
  t.add("get_version_content", cmd_get_version_content);
  t.add("get_version_before_content", cmd_get_version_before_content);
  t.add("restore_file_to_version", cmd_restore_file_to_version);
  t.add("restore_file_to_version_before", cmd_restore_file_to_version_before);
  t.add("delete_file_version", cmd_delete_file_version);
  t.add("update_version_description", cmd_update_version_description);
  t.add("create_named_version", cmd_create_named_version);
  t.add("get_named_versions", cmd_get_named_versions);
  t.add("update_named_version", cmd_update_named_version);
  t.add("delete_named_version", cmd_delete_named_version);
  t.add("get_files_needing_versioning", cmd_get_files_needing_versioning);
  t.add("get_working_changes", cmd_get_working_changes);
  t.add("get_version_stats", cmd_get_version_stats);
  t.add("prune_versions_manual", cmd_prune_versions_manual);
  t.add("get_activity_feed", cmd_get_activity_feed);
}

}  // namespace velna
