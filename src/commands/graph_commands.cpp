// The command table rows of the link-graph commands, and the store of the
// graph drawing's last layout (commands/graph_layout.hpp).
#include <sys/stat.h>

#include <cmath>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/graph_bodies.hpp"
#include "commands/graph_layout.hpp"
#include "commands/invoke.hpp"
#include "commands/project_paths.hpp"
#include "encoding/utf8.hpp"
#include "graph/graph_saver.hpp"
#include "platform/project_dir.hpp"
#include "records/json/value_reader.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/documents.hpp"

namespace velna {

namespace {

// Why one entry is no place of a project file; empty when it is one.
std::string entry_fault(const std::string& path, const json::Value& at) {
  // The size bound counts bytes, so a path with accented letters reaches it with fewer characters.
  // An empty key is a fault too.
  if (path.empty() || path.size() > kMaxLayoutPathBytes || !is_valid_utf8(path)) return "a path that is not a note's";
  if (!check_relative_path(path) || names_app_file(path)) return "a path that is not a note's";
  // The order of the tests matters: the array and its size come before the indexing, and the
  // number tests before get<double>, which throws on another type. So [12.5, -3] passes, while
  // [1], [1, "2"] and [1, 2, 3] are refused. NaN and infinity are refused because JSON cannot hold
  // them: they would be written as null and the place lost at the next read.
  if (!at.is_array() || at.size() != 2 || !at[0].is_number() || !at[1].is_number() ||
      !std::isfinite(at[0].get<double>()) || !std::isfinite(at[1].get<double>())) {
    return "a place that is not two numbers";
  }
  return {};
}

// Compact text on one line. With the replace handler, bytes that are not UTF-8 become the
// replacement character instead of making dump throw.
std::string layout_text(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

// Relative to the project folder. The save and the read both take the name from here, so they
// cannot drift apart.
std::string graph_layout_rel() { return data_path("graph_layout.json"); }

// Replaces the stored layout whole: nothing is merged, so a note left out of `positions` loses its
// place. Everything is checked before the project is touched, and one bad entry refuses the whole
// layout, where get_graph_layout only drops such an entry.
Status save_graph_layout(AppState& state, const json::Value& positions) {
  if (!positions.is_object()) return fail(fmt::format("{}: not an object of places", kInvalidLayout));
  // Counted before the loop, so an oversized object costs no check of its entries. Exactly
  // kMaxLayoutPlaces places are still accepted.
  if (positions.size() > kMaxLayoutPlaces) return fail(fmt::format("{}: more than {} places", kInvalidLayout, kMaxLayoutPlaces));
  for (const auto& [path, at] : positions.items()) {
    if (auto why = entry_fault(path, at); !why.empty()) return fail(fmt::format("{}: {}", kInvalidLayout, why));
  }
  // Wrapped under the key get_graph_layout looks for. The size bound below is tested on the
  // wrapped text, as it will lie on disk, because the read applies the same bound to the file.
  json::Value record = json::Value::object();
  record["positions"] = positions;
  const std::string text = layout_text(record);
  if (text.size() > kMaxLayoutBytes) return fail(fmt::format("{}: too large", kInvalidLayout));
  // Asked for only now, so a bad layout is reported as such even when no project is open.
  auto root = project_root(state);
  if (!root) return root.failure();
  auto dir = open_project_for_store(*root);
  if (!dir) return fail(fmt::format("Failed to keep the graph layout: {}", dir.error()));
  // The layout file lies in the data folder, which has to be there before the write.
  if (auto st = ensure_project_data_dir(*dir); !st) return fail(fmt::format("Failed to keep the graph layout: {}", st.error()));
  if (auto st = write_atomic(*dir, graph_layout_rel(), text); !st) {
    return fail(fmt::format("Failed to keep the graph layout: {}", st.error()));
  }
  return {};
}

// Fails only when there is no project root. A layout that is missing, too large, not UTF-8 or not
// the expected JSON answers {"positions":{}}, so the caller cannot tell a damaged layout from one
// never saved.
Result<std::string> get_graph_layout(AppState& state) {
  auto root = project_root(state);
  if (!root) return root.failure();
  json::Value places = json::Value::object();
  // Moves `places` out, so it may run only once; each path returns with it. `places` starts as an
  // empty object, so an early exit answers {} and not null.
  const auto answer = [&] {
    json::Value out = json::Value::object();
    out["positions"] = std::move(places);
    return layout_text(out);
  };
  auto dir = open_project_dir(*root);
  if (!dir) return answer();
  // A stored file past the bound is not read at all.
  auto opened = open_file(*dir, graph_layout_rel(), Links::None);
  if (!opened) return answer();
  struct stat st {};
  // The type is tested before the size, since st_size is a length to rely on only for a regular
  // file.
  if (::fstat(opened->fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxLayoutBytes) {
    return answer();
  }
  // This opens the file again by name, so it may have grown or been replaced since it was
  // measured. The bound is therefore tested again on the text itself.
  auto text = read_whole(*dir, graph_layout_rel(), Links::None);
  if (!text || text->size() > kMaxLayoutBytes || !is_valid_utf8(*text)) return answer();
  auto value = json::parse_value(*text);
  if (!value || !value->is_object()) return answer();
  const auto found = value->find("positions");
  if (found == value->end() || !found->is_object()) return answer();
  for (const auto& [path, at] : found->items()) {
    // Counts the places kept, not the entries seen, so bad entries use up none of the limit. Past
    // it the rest are left out without an error.
    if (places.size() >= kMaxLayoutPlaces) break;
    // Each place is rebuilt from two doubles, so a stored [3, 4] is answered as [3.0, 4.0].
    if (entry_fault(path, at).empty()) places[path] = json::Value::array({at[0].get<double>(), at[1].get<double>()});
  }
  return answer();
}

namespace {

// The layout does not involve the graph, so both layout commands skip run_on_graph.
void cmd_save_graph_layout(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&]() -> Status {
    auto found = lookup_arg_value(inv, "positions");
    if (!found) return found.failure();
    if (!*found) return fail(framed_arg_error("positions", "save_graph_layout", "missing field `positions`"));
    // Three layers come off here: the lookup's result, whether the field was given, and the
    // pointer to its value. The first two were tested above.
    return save_graph_layout(h.state, ***found);
  });
}
void cmd_get_graph_layout(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&]() -> Result<JsonText> {
    auto text = get_graph_layout(h.state);
    if (!text) return text.failure();
    // The text is JSON already, hence JsonText rather than a plain string.
    return JsonText{std::move(*text)};
  });
}

}  // namespace

namespace {

// A command that takes the graph runs on a background task when it would
// wait for it (the stored index of a project just opened still being read,
// or a refresh holding it): the calling thread is the window's, which the
// read of a large project's index would otherwise hold for many seconds.
// The body must not refer to the host, which does not outlive the call.
template <class Body, class... Specs>
void run_on_graph(CommandHost& h, CommandInvoke& inv, Body&& body, Specs... specs) {
  // Decided once, at the call: if the graph becomes busy just after this test, the body waits on
  // the calling thread. Only one of the two branches runs, so forwarding the body in both is
  // sound.
  if (graph_would_wait(h.state)) return run_async(inv, std::forward<Body>(body), specs...);
  run_sync(inv, std::forward<Body>(body), specs...);
}

void cmd_get_graph_index(CommandHost& h, CommandInvoke& inv) {
  // The capture binds to the AppState itself, not to `h`, so it stays valid on a background task
  // after the host is gone. The other bodies given to run_on_graph do the same.
  run_on_graph(h, inv, [&state = h.state] { return ok(get_graph_index_text(state)); });
}
void cmd_get_graph_overview(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(h, inv, [&state = h.state] { return ok(get_graph_overview_text(state)); });
}
void cmd_get_graph_updated_at(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(h, inv, [&state = h.state] { return ok(get_graph_updated_at(state)); });
}
void cmd_rebuild_graph_index(CommandHost& h, CommandInvoke& inv) {
  // Capturing `h` by reference is fine here, as run_sync is done with the body before it returns.
  if (!inv.stream) return run_sync(inv, [&] { return rebuild_graph_index_command(h.state); });
  // The reply is the whole index: at 100,000 notes over a gigabyte of text,
  // which is not held whole beside the new index when it can go straight out.
  if (auto st = rebuild_graph_index_streamed_command(h.state, inv.stream); !st) return reply_error(inv, st.error());
  // The reply's own text is empty because the index has already gone out through the stream.
  inv.reply(CommandReply{CommandReply::Kind::Json, {}, true});
}
void cmd_start_graph_rebuild(CommandHost& h, CommandInvoke& inv) {
  // The page opening a project asks only for what changed since the stored
  // index ("whenStale": true); without it, a full rebuild.
  const auto when_stale = lookup_arg_value(inv, "whenStale");
  // A failed lookup, a missing field and a value that is not a boolean all count as false, so
  // "whenStale": "true", a string, asks for a full rebuild. The type is tested before get<bool>,
  // which would throw on another type.
  const bool only_when_stale = when_stale && *when_stale && (**when_stale)->is_boolean() && (**when_stale)->get<bool>();
  run_sync(inv, [&] { return start_graph_rebuild_command(h.state, h.app, only_when_stale); });
}
void cmd_get_backlinks(CommandHost& h, CommandInvoke& inv) {
  // The specs after the body name the fields for its parameters, in the same order.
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
        // Already a Result, so it needs no ok(). Without "sourcePath" the target is resolved as
        // from a note in the root.
        return resolve_wiki_link_command(state, target, source_path);
      },
      arg::string("target"), arg::optional_string("sourcePath"));
}
void cmd_update_wiki_link(CommandHost& h, CommandInvoke& inv) {
  // The edits need the graph as well: once the note is written, refresh_graph waits for the graph
  // lock to update its entries.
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
        // Tags that leave the text as it was write nothing and record no version, but the note's
        // graph entries are still refreshed and its text is answered.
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
        // Writes nothing. The list it answers has the form that apply_rename_link_updates takes as
        // "replacements".
        return scan_rename_link_updates_command(state, old_path, new_path);
      },
      arg::string("oldPath"), arg::string("newPath"));
}
void cmd_apply_rename_link_updates(CommandHost& h, CommandInvoke& inv) {
  run_on_graph(
      h, inv,
      [&state = h.state](const std::vector<LinkReplacement>& replacements) {
        // The notes may have changed since the scan, so the body reads each one again before
        // writing. An empty list writes no intent record and answers an empty list.
        return apply_rename_link_updates(state, replacements);
      },
      arg::record<std::vector<LinkReplacement>>("replacements"));
}

}  // namespace

// The names are what callers send, so renaming one breaks them. "resolve_wiki_link_command" alone
// carries the suffix, and "save_graph_layout" is repeated in that command's argument error.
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
  t.add("save_graph_layout", cmd_save_graph_layout);
  t.add("get_graph_layout", cmd_get_graph_layout);
}

}  // namespace velna
