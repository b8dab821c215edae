// Preloaded into a window started by bench/startup.sh: marks the moments the
// page draws the file list and the first note becomes editable, as
// "velna-startup: {ms} page {name}" lines on standard error (the clock and
// format of the window's own start-up marks). Preloaded rather than built in,
// so that any build, an older one included, is measured by the same probe.
//
//   cc -shared -fPIC -o probe.so startup_draw_probe.c $(pkg-config --cflags --libs webkit2gtk-4.1) -ldl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <webkit2/webkit2.h>

// Looks once a frame; a mark is posted from the frame after the one in which
// its element appeared, so that one was painted.
static const char kProbe[] =
    "(function () {\n"
    "  'use strict';\n"
    "  const channel = window.webkit.messageHandlers.velnaBenchProbe;\n"
    "  const wanted = {\n"
    "    'tree-drawn': () => document.querySelector('ul.tree[role=\"tree\"] li[role=\"treeitem\"]'),\n"
    "    'note-editable': () => {\n"
    "      const e = document.querySelector('.cm-content[contenteditable=\"true\"]');\n"
    "      return e && e.textContent.length > 0 ? e : null;\n"
    "    },\n"
    "  };\n"
    "  const until = performance.now() + 120000;\n"
    "  function look() {\n"
    "    for (const name of Object.keys(wanted)) {\n"
    "      if (wanted[name]()) {\n"
    "        delete wanted[name];\n"
    "        requestAnimationFrame(() => channel.postMessage(name));\n"
    "      }\n"
    "    }\n"
    "    if (Object.keys(wanted).length && performance.now() < until) requestAnimationFrame(look);\n"
    "  }\n"
    "  requestAnimationFrame(look);\n"
    "})();\n";

static void mark(const char* name) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[256];
  const int n = snprintf(line, sizeof line, "velna-startup: %.3f page %s\n",
                         (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6, name);
  if (n > 0) (void)!write(STDERR_FILENO, line, (size_t)n);
}

static void on_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
  (void)manager;
  (void)data;
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  mark(text);
  g_free(text);
}

// The window loads its page once; the probe joins its content just before.
void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*) = NULL;
  static int installed = 0;
  if (!real) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!installed) {
    installed = 1;
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* script = webkit_user_script_new(kProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(manager, "script-message-received::velnaBenchProbe", G_CALLBACK(on_message), NULL);
    webkit_user_content_manager_register_script_message_handler(manager, "velnaBenchProbe");
  }
  real(view, uri);
}
