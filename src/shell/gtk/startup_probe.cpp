// Start-up milestones of the window and its page, for measurement: the
// page's load stages, its first frame with content, and the commands it asks
// for on the way. Installed only when start-up marks are enabled.
#include "records/json/codec.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/startup_marks.hpp"

namespace velna {
namespace {

// Injected at document start: marks the DOM being ready and the first frame
// drawn after the body holds visible text (the frame after the one in which
// the content appeared has begun, so that one was painted).
constexpr const char* kProbeScript = R"JS((function () {
  'use strict';
  const channel = window.webkit.messageHandlers.velnaStartup;
  document.addEventListener('DOMContentLoaded', () => channel.postMessage('dom-content-loaded'));
  function check() {
    const body = document.body;
    if (body && body.innerText && body.innerText.trim().length > 0) {
      requestAnimationFrame(() => {
        // The page's own timeline, on its clock; the shell moves it onto its own.
        const nav = performance.getEntriesByType('navigation')[0] || {};
        const marks = {
          'html-received': nav.responseEnd,
          'dom-interactive': nav.domInteractive,
          'dom-content-loaded-start': nav.domContentLoadedEventStart,
          'dom-content-loaded-end': nav.domContentLoadedEventEnd,
          'load-event-end': nav.loadEventEnd,
        };
        for (const r of performance.getEntriesByType('resource')) {
          if (/\.(js|css)$/.test(r.name)) marks['fetched ' + r.name.replace(/^.*\//, '')] = r.responseEnd;
        }
        channel.postMessage(JSON.stringify({ now: performance.now(), marks }));
        channel.postMessage('first-frame-with-content');
      });
    } else {
      requestAnimationFrame(check);
    }
  }
  requestAnimationFrame(check);
})();)JS";

// A page timeline {"now": page time, "marks": {name: page time}}: each mark
// placed on the shell's clock by the offset between the two clocks now.
void mark_page_timeline(std::string_view text) {
  const double now = startup_clock_ms();
  const auto timeline = json::Value::parse(text, nullptr, false);
  if (!timeline.is_object() || !timeline.contains("now") || !timeline["now"].is_number()) return;
  const double offset = now - timeline["now"].get<double>();
  if (!timeline.contains("marks") || !timeline["marks"].is_object()) return;
  for (const auto& [name, at] : timeline["marks"].items()) {
    if (at.is_number() && at.get<double>() > 0) mark_startup("page-timing " + name, offset + at.get<double>());
  }
}

void on_probe_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  gchar* text = jsc_value_to_string(value);
  const std::string_view message = text;
  if (message.starts_with("{")) {
    mark_page_timeline(message);
  } else {
    mark_startup(std::string("page ") + text);
  }
  g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  switch (event) {
    case WEBKIT_LOAD_STARTED: mark_startup("load-started"); break;
    case WEBKIT_LOAD_REDIRECTED: break;
    case WEBKIT_LOAD_COMMITTED: mark_startup("load-committed"); break;
    case WEBKIT_LOAD_FINISHED: mark_startup("load-finished"); break;
  }
}

}  // namespace

void install_startup_probe(Shell&, WebKitUserContentManager* manager) {
  if (!startup_marks_enabled()) return;
  WebKitUserScript* script = webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-received::velnaStartup", G_CALLBACK(on_probe_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(manager, "velnaStartup");
}

void watch_page_load(Shell& shell) {
  if (!startup_marks_enabled() || !shell.view) return;
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace velna
