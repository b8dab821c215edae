// Commands of semantic search: the model copy, the index jobs and their
// status, search, related files, change scan and the prefix listing.
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/command_table.hpp"
#include "commands/invoke.hpp"
#include "encoding/utf8.hpp"
#include "semantic/jobs.hpp"
#include "semantic/model_download.hpp"
#include "semantic/model_files.hpp"
#include "semantic/rename_upkeep.hpp"
#include "semantic/search.hpp"

namespace velna {
namespace {

SemanticEmitter emitter_of(AppHandle& app) { return app.emit; }

// Turns the model folder's path into text for the reply. The decoding is lossy, so for a path that
// is not valid UTF-8 the text may differ from the real name on disk.
Result<std::string> ensure_model_command(AppHandle& app) {
  auto dir = ensure_model_available(app.resource_dir);
  if (!dir) return dir.failure();
  std::string text;
  decode_utf8_lossy(dir->native(), text);
  return text;
}

void cmd_ensure_model_available(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return ensure_model_command(h.app); });
}
// Fetches the model only when the user asks: the window's button, or a script.
Result<std::string> download_model_command(AppHandle& app, const std::optional<std::string>& base_url) {
  // With a model already in place its folder is the answer at once: base_url is not used and no
  // progress event is sent.
  auto dir = semantic_model_available() ? semantic_model_dir()
                                        : download_model(app.resource_dir, base_url, [&app](const ModelDownloadProgress& p) {
                                            // Doubled braces are fmt's escape for a single one, so
                                            // 5 of 10 bytes goes out as {"bytes":5,"total":10}.
                                            app.emit("model-download-progress",
                                                     fmt::format(R"({{"bytes":{},"total":{}}})", p.bytes, p.total));
                                          });
  if (!dir) return dir.failure();
  std::string text;
  decode_utf8_lossy(dir->native(), text);
  return text;
}

void cmd_download_model(CommandHost& h, CommandInvoke& inv) {
  // The task can still be running after this function has returned, so it refers to the AppHandle
  // itself, which has to outlive it.
  run_async(inv, [&app = h.app](std::optional<std::string> base) { return download_model_command(app, base); },
            arg::optional_string("baseUrl"));
}
void cmd_cancel_model_download(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [] {
    auto& st = model_download_state();
    std::lock_guard guard(st.lock);
    // Set only during a download, so that a cancel with nothing running leaves no request behind.
    // This only asks: the command does not wait for the download to stop, and its answer tells
    // whether there was one to cancel.
    if (st.running) st.cancel = true;
    return ok(st.running);
  });
}
// Whether the model is in place, and how far a download of this process is.
void cmd_get_model_download_status(CommandHost&, CommandInvoke& inv) {
  run_sync(inv, [] {
    auto& st = model_download_state();
    // One lock spans the whole reply, so the running flag and both byte counts belong to the same
    // moment.
    std::lock_guard guard(st.lock);
    // Written as JSON by hand, which works because fmt prints a bool as true or false without
    // quotes.
    return ok(JsonText{fmt::format(R"({{"available":{},"downloading":{},"bytes":{},"total":{}}})",
                                   semantic_model_available(), st.running, st.progress.bytes, st.progress.total)});
  });
}
// The emitter goes along so that the index job can send events to the window.
void cmd_rebuild_semantic_index(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return rebuild_semantic_index(h.state, emitter_of(h.app)); });
}
void cmd_update_semantic_index(CommandHost& h, CommandInvoke& inv) {
  // The index work is limited to the paths the caller names; scan_semantic_changes is the command
  // that takes no list.
  run_sync(
      inv, [&](const std::vector<std::string>& files) { return update_semantic_index(h.state, files, emitter_of(h.app)); },
      arg::string_list("changedFiles"));
}
void cmd_scan_semantic_changes(CommandHost& h, CommandInvoke& inv) {
  run_sync(inv, [&] { return scan_semantic_changes(h.state); });
}
void cmd_get_semantic_index_status(CommandHost& h, CommandInvoke& inv) {
  // Replies with a copy of the shared status, not a reference to it.
  run_sync(inv, [&] { return ok(copy_locked(*h.state.semantic_status)); });
}
void cmd_semantic_search(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& query, std::optional<std::uint64_t> max) -> Result<std::vector<SemanticSearchResult>> {
        // The folder is looked up anew for each search, so a model that arrived since the last one
        // is found without a restart. Without a model the search ends here with the lookup's
        // error, and the index is not asked.
        auto dir = semantic_model_dir();
        if (!dir) return dir.failure();
        // The default replaces only a missing maxResults; an explicit 0 is passed on as 0.
        return search_semantic_index(h.state, query, max.value_or(kSearchDefaultResults), *dir);
      },
      arg::string("query"), arg::optional_usize("maxResults"));
}
void cmd_get_related_files(CommandHost& h, CommandInvoke& inv) {
  run_sync(
      inv,
      [&](const std::string& path, std::optional<std::uint64_t> max) {
        // Unlike semantic_search this passes no model folder, so a missing model is no reason for
        // it to fail here.
        return get_related_files(h.state, path, max.value_or(kRelatedDefaultResults));
      },
      arg::string("filePath"), arg::optional_usize("maxResults"));
}
void cmd_get_semantic_files_under_prefix(CommandHost& h, CommandInvoke& inv) {
  // The listing returns a plain value, hence the ok() around it.
  run_sync(inv, [&](const std::string& prefix) { return ok(get_semantic_files_under_prefix(h.state, prefix)); },
           arg::string("prefix"));
}

}  // namespace

// The strings are the names callers invoke, so renaming one breaks its callers, as does renaming
// an argument such as "maxResults" above.
void register_semantic_commands(CommandTable& t) {
  t.add("ensure_model_available", cmd_ensure_model_available);
  t.add("download_model", cmd_download_model);
  t.add("cancel_model_download", cmd_cancel_model_download);
  t.add("get_model_download_status", cmd_get_model_download_status);
  t.add("rebuild_semantic_index", cmd_rebuild_semantic_index);
  t.add("update_semantic_index", cmd_update_semantic_index);
  t.add("scan_semantic_changes", cmd_scan_semantic_changes);
  t.add("get_semantic_index_status", cmd_get_semantic_index_status);
  t.add("semantic_search", cmd_semantic_search);
  t.add("get_related_files", cmd_get_related_files);
  t.add("get_semantic_files_under_prefix", cmd_get_semantic_files_under_prefix);
}

}  // namespace velna
