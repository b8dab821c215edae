// The page's web process: bounded in memory, and started again when it ends
// by itself (a crash, its memory limit, a kill) while the window stays. The
// new page finds the project, its tabs and sides, and each note's unsaved
// text where the last one kept them (drafts are written while typing), as
// after a start of the whole application; it finds how the last one ended
// in `window.__velnaPageEnded` ({"reason", "times"}), to say so once.
#include <fmt/format.h>

#include <algorithm>

#include <unistd.h>

#include "shell/gtk/shell.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

const char* reason_name(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended";
  }
  return "crashed";
}

// Ends closer together than this count as one run of ends: a page that
// ends again at once (a note that costs it too much is reopened with its
// tab) is started again later each time, never in a tight loop.
constexpr gint64 kRunOfEndsUs = gint64{60} * G_USEC_PER_SEC;
constexpr guint kLaterStartsMs[] = {0, 2000, 10000, 30000};

// The new page's note of how the last one ended, set before its scripts
// run; only the next load carries it.
void forget_end_note(Shell& shell) {
  if (!shell.page_end_note || !shell.view) return;
  webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(shell.view), shell.page_end_note);
  webkit_user_script_unref(shell.page_end_note);
  shell.page_end_note = nullptr;
}

void forget_end_note_once_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) forget_end_note(*static_cast<Shell*>(data));
}

gboolean load_page_again(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.page_reload_source = 0;
  if (!shell.view || shell.closing) return G_SOURCE_REMOVE;
  forget_end_note(shell);
  // Both values are the shell's own: a name from the list above and a count.
  const std::string note = fmt::format("window.__velnaPageEnded = {{ reason: '{}', times: {} }};", shell.page_end_reason,
                                       shell.page_ends_in_run);
  shell.page_end_note = webkit_user_script_new(note.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(shell.view), shell.page_end_note);
  const std::string url = std::string(kInterfaceOrigin) + "/" + shell.context->config.windows.front().page;
  webkit_web_view_load_uri(shell.view, url.c_str());
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const gint64 now = g_get_monotonic_time();
  shell.page_ends_in_run = now - shell.page_ended_at < kRunOfEndsUs ? shell.page_ends_in_run + 1 : 1;
  shell.page_ended_at = now;
  shell.page_end_reason = reason_name(reason);
  log_warn("velna_lib", fmt::format("The window's web process ended ({}); its page is started again", shell.page_end_reason));
  // A window that is going anyway is not given a new page; its close goes
  // on (the page's answers it waits for come back as errors at once).
  if (!shell.view || shell.closing || !shell.window) return;
  // Its questions died with it: the close button asks the new page.
  shell.asking_to_close = false;
  if (shell.page_reload_source) g_source_remove(shell.page_reload_source);
  const size_t step = std::min<size_t>(shell.page_ends_in_run - 1, std::size(kLaterStartsMs) - 1);
  shell.page_reload_source = g_timeout_add(kLaterStartsMs[step], load_page_again, &shell);
}

// The web process's memory: WebKit frees caches from a third of the limit
// and is strict from half of it, and the process is ended once it passes
// the limit, so that a runaway page is stopped long before it takes the
// machine. The limit is half the memory, kept between 2 and 8 GB: the link
// graph of a 10,000-note project takes up to about 1.5 GB, and a page
// stopped for using what the person asked for would be worse than slow.
WebKitMemoryPressureSettings* page_memory_settings() {
  const guint64 total_mb = guint64(sysconf(_SC_PHYS_PAGES)) * guint64(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
  const guint limit_mb = guint(std::clamp<guint64>(total_mb / 2, 2048, 8192));
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, limit_mb);
  webkit_memory_pressure_settings_set_kill_threshold(settings, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(settings, 5.0);
  return settings;
}

}  // namespace

WebKitWebContext* new_page_context() {
  WebKitMemoryPressureSettings* memory = page_memory_settings();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

void watch_page_process(Shell& shell) {
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(forget_end_note_once_loaded), &shell);
}

}  // namespace velna
