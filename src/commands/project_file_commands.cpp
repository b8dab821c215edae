// The command table rows of the project-file commands.
#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "commands/project_file_bodies.hpp"
#include "commands/project_search.hpp"

namespace velna {
namespace {

// Each argument descriptor after the lambda fills the lambda parameter at the same position, so
// the two lists must keep one order. The quoted name is the key the caller sends. The same pattern
// carries the handlers below, so renaming a key changes the interface, while renaming a lambda
// parameter does not.
void cmd_list_files(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](std::optional<std::string> sub) { return list_files(h.state, sub); },
           arg::optional_string("subpath"));
}
void cmd_list_files_tree(CommandHost& h, CommandInvoke& inv) {
  // The lambda states its return type because its two returns differ: a failure and a JsonText.
  // Deduction would not compile with both.
  run_sync(
      inv,
      [&](std::optional<std::string> sub, std::optional<std::uint32_t> depth) -> Result<JsonText> {
        auto text = list_files_tree_json(h.state, sub, depth);
        // The failure leaves before the dereference below, which needs a value to be present.
        if (!text) return text.failure();
        return JsonText{std::move(*text)};
      },
      arg::optional_string("subpath"), arg::optional_u32("maxDepth"));
}
void cmd_read_file(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return read_file(h.state, path); }, arg::string("path"));
}
void cmd_get_file_text_hash(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return get_file_text_hash(h.state, path); }, arg::string("path"));
}
void cmd_read_file_binary(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return read_file_binary(h.state, path); }, arg::string("path"));
}
void cmd_get_absolute_paths(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::vector<std::string>& paths) { return get_absolute_paths(h.state, paths); },
           arg::string_list("relativePaths"));
}
// A body without arguments pairs with no descriptors. This one works on the app, not on the
// project state.
void cmd_get_drag_icon_path(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return get_drag_icon_path(h.app); });
}
void cmd_write_file(CommandHost& h, CommandInvoke& inv) {
  // The base hash may be absent, and then reaches write_file as an empty optional, not as an empty
  // string. The emitter is passed along so that the body can send events itself.
  run_sync(
      inv,
      [&](const std::string& path, const std::string& content, const std::optional<std::string>& base_hash) {
        return write_file(h.state, path, content, base_hash, h.app.emit);
      },
      arg::string("path"), arg::string("content"), arg::optional_string("baseHash"));
}
void cmd_create_new_file(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv, [&](const std::string& path, const std::string& content) { return create_new_file(h.state, path, content); },
      arg::string("path"), arg::string("content"));
}
void cmd_write_file_edits(CommandHost& h, CommandInvoke& inv) {
  // Unlike in write_file, the base hash is required here. Path and hash are both strings, so
  // swapping their descriptors would still compile and hand each to the other's parameter.
  run_sync(
      inv,
      [&](const std::string& path, const std::string& base_hash, const std::vector<TextEdit>& edits) {
        return write_file_edits(h.state, path, base_hash, edits, h.app.emit);
      },
      arg::string("path"), arg::string("baseHash"), arg::record<std::vector<TextEdit>>("edits"));
}
void cmd_write_file_binary(CommandHost&, CommandInvoke& inv) {
  // The content travels as a list of byte values, not as a string, so it need not be valid text.
  run_sync(
      inv, [](const std::string& path, const std::vector<std::uint8_t>& data) { return write_file_binary(path, data); },
      arg::string("path"), arg::byte_list("data"));
}
void cmd_create_folder(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return create_folder(h.state, path); }, arg::string("path"));
}
void cmd_delete_item(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return delete_item(h.state, path); }, arg::string("path"));
}
void cmd_rename_item(CommandHost& h, CommandInvoke& inv) {
  // Both arguments are strings, so only their order tells source from target: oldPath must stay
  // first, or the rename would run backwards without a compile error.
  run_sync(
      inv, [&](const std::string& from, const std::string& to) { return rename_item(h.state, from, to); },
      arg::string("oldPath"), arg::string("newPath"));
}
void cmd_search_project(CommandHost& h, CommandInvoke& inv) {
  // The two flags are neighbours of the same type and must stay in this order. An empty query
  // succeeds with no results, even when no project is open. The search id is handed back in the
  // response.
  run_sync(
      inv,
      [&](const std::string& query, bool case_sensitive, bool whole_word, const std::string& id) {
        return search_project(h.state, query, case_sensitive, whole_word, id);
      },
      arg::string("query"), arg::boolean("caseSensitive"), arg::boolean("wholeWord"), arg::string("searchId"));
}
// Pages of one search belong together by project root, search id, query and both flags. A caller
// must repeat them unchanged for a later page to be cut from the kept results; any difference
// walks the project again. A call without afterPath starts a fresh walk.
void cmd_search_project_more(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& query, bool case_sensitive, bool whole_word, const std::string& id,
          const std::optional<std::string>& after_path, const std::optional<std::uint32_t>& after_line,
          const std::optional<std::uint32_t>& limit, const std::optional<bool>& count_only) -> Result<SearchMoreResponse> {
        std::optional<SearchCursor> after;
        if (after_path) after = SearchCursor{*after_path, after_line.value_or(0)};
        // A page of no results would say "more" for ever to a pager: counting
        // without listing is asked for by name.
        if (limit && *limit == 0 && !count_only.value_or(false)) return fail(std::string(kSearchLimitZero));
        // Counting wins over a given limit: countOnly with a limit of 50 passes 0. Without either,
        // the page limit is kMaxSearchResults.
        return search_project_more(h.state, query, case_sensitive, whole_word, after,
                                   count_only.value_or(false) ? 0 : limit.value_or(kMaxSearchResults), id);
      },
      arg::string("query"), arg::boolean("caseSensitive"), arg::boolean("wholeWord"), arg::string("searchId"),
      arg::optional_string("afterPath"), arg::optional_u32("afterLine"), arg::optional_u32("limit"),
      arg::optional_boolean("countOnly"));
}
void cmd_search_project_file(CommandHost& h, CommandInvoke& inv) {
  // The path comes before the search id, both strings. The body refuses paths as a read does, but
  // only after an empty query has already returned an empty response. A file that matches by name
  // alone gives no results here.
  run_sync(
      inv,
      [&](const std::string& query, bool case_sensitive, bool whole_word, const std::string& path,
          const std::string& id) { return search_project_file(h.state, query, case_sensitive, whole_word, path, id); },
      arg::string("query"), arg::boolean("caseSensitive"), arg::boolean("wholeWord"), arg::string("filePath"),
      arg::string("searchId"));
}
void cmd_import_external_files(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::vector<std::string>& sources, const std::string& dest) {
        return import_external_files(h.state, sources, dest);
      },
      arg::string_list("sourcePaths"), arg::string("destFolder"));
}
void cmd_open_with_default_app(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return open_with_default_app(h.state, path); }, arg::string("path"));
}
void cmd_reveal_item_in_file_manager(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&](const std::string& path) { return reveal_item_in_file_manager(h.state, path); },
           arg::string("path"));
}
void cmd_open_url(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [](const std::string& url) { return open_url(url); }, arg::string("url"));
}
void cmd_create_starter_project(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [] { return create_starter_project(); });
}
// The first opening of a folder takes its first checkpoint, which reads
// every note: at 100,000 notes many seconds, which no other command waits for.
void cmd_initialize_project_if_needed(CommandHost& h, CommandInvoke& inv) {
  // The state is captured by its own reference instead of through the handler's parameter, because
  // the work may still run after this handler has returned. The state must therefore outlive it.
  run_async(inv, [&state = h.state] { return initialize_project_if_needed(state); });
}
void cmd_restore_onboarding_files(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return ok(restore_onboarding_files(h.state)); });
}

}  // namespace

// The handlers above are local to this file, so a row here is what makes one callable. A new
// command needs both its handler and its row, and the string is the name callers use.
void register_project_file_commands(CommandTable& t) {
  t.add("list_files", cmd_list_files);
  t.add("list_files_tree", cmd_list_files_tree);
  t.add("read_file", cmd_read_file);
  t.add("get_file_text_hash", cmd_get_file_text_hash);
  t.add("read_file_binary", cmd_read_file_binary);
  t.add("get_absolute_paths", cmd_get_absolute_paths);
  t.add("get_drag_icon_path", cmd_get_drag_icon_path);
  t.add("write_file", cmd_write_file);
  t.add("create_new_file", cmd_create_new_file);
  t.add("write_file_edits", cmd_write_file_edits);
  t.add("write_file_binary", cmd_write_file_binary);
  t.add("create_folder", cmd_create_folder);
  t.add("delete_item", cmd_delete_item);
  t.add("rename_item", cmd_rename_item);
  t.add("search_project", cmd_search_project);
  t.add("search_project_file", cmd_search_project_file);
  t.add("search_project_more", cmd_search_project_more);
  t.add("import_external_files", cmd_import_external_files);
  t.add("open_with_default_app", cmd_open_with_default_app);
  t.add("reveal_item_in_file_manager", cmd_reveal_item_in_file_manager);
  t.add("open_url", cmd_open_url);
  t.add("create_starter_project", cmd_create_starter_project);
  t.add("initialize_project_if_needed", cmd_initialize_project_if_needed);
  t.add("restore_onboarding_files", cmd_restore_onboarding_files);
}

}  // namespace velna
