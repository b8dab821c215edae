#include "shell/gtk/shell.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <cstdlib>

#include "shell/app_setup.hpp"
#include "shell/deep_links.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/startup_marks.hpp"
#include "platform/desktop.hpp"
#include "platform/resources.hpp"
#include "support/log.hpp"

namespace velna {
namespace {

std::vector<std::string> command_line_args(GApplicationCommandLine* cmdline) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

bool is_own_page(const char* uri) {
  return uri && std::string_view(uri).rfind(std::string(kInterfaceOrigin) + "/", 0) == 0;
}

// Navigation away from the interface's own origin opens in the system
// browser instead; the window never shows another site.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (is_own_page(uri)) return FALSE;
    // Loads the page starts by itself (frames, scripts) are simply refused;
    // a link the user followed opens in the browser.
    if (!webkit_navigation_action_is_user_gesture(action)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (uri) open_external_uri(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page cannot open windows or web views of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri) open_external_uri(uri);
  return nullptr;
}

// A WebDriver session asks for the browsing context it will drive; the window
// has exactly one, made for automation from the start.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell.context->config.identity.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), &shell);
}

void destroy_main_window(Shell& shell) {
  if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
}

void on_session_ended(GObject* view, GAsyncResult* result, gpointer data) {
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(v);
  }
  destroy_main_window(*static_cast<Shell*>(data));
}

gboolean on_session_end_overdue(gpointer data) {
  destroy_main_window(*static_cast<Shell*>(data));
  return G_SOURCE_REMOVE;
}

// How long the page may take to end its session: a close the person asked
// for waits a little longer than a logout or a kill, whose sender waits for
// nobody.
constexpr guint kCloseWaitMs = 4000;
constexpr guint kUnattendedWaitMs = 2000;

// The page ends its session, then the window goes. It records a
// "session_end" version of the open file; with auto-save on, edits typed
// since the last pause are written. `unattended` (a signal, the desktop
// session's end): nobody chose what becomes of unsaved text, so the page
// keeps it as a recovery draft before anything else. A page that does not
// answer in time is not waited for.
void end_session_then_close(Shell& shell, bool unattended) {
  if (!shell.window || !shell.view || shell.closing) return;
  shell.closing = true;
  const char* body = unattended ? "if (window.__velnaEndSession) await window.__velnaEndSession(true);"
                                : "if (window.__velnaEndSession) await window.__velnaEndSession(false);";
  webkit_web_view_call_async_javascript_function(shell.view, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_session_ended, &shell);
  g_timeout_add(unattended ? kUnattendedWaitMs : kCloseWaitMs, on_session_end_overdue, &shell);
}

// The web view keeps a mouse's back and forward buttons (8 and 9) to itself;
// the page gets them as the event "mouse-navigation" ("back" or "forward"),
// for its own history of places.
gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button != 8 && event->button != 9) return FALSE;
  emit_to_page(*static_cast<Shell*>(data), "mouse-navigation", event->button == 8 ? "\"back\"" : "\"forward\"");
  return TRUE;
}
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) { return event->button == 8 || event->button == 9; }

// window.close() from the page, or a WebDriver closing its window.
void on_view_close(WebKitWebView*, gpointer data) { end_session_then_close(*static_cast<Shell*>(data), false); }

void on_close_answered(GObject* view, GAsyncResult* result, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.asking_to_close = false;
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // A page that cannot answer (it failed to load, or its process ended) does
  // not keep the window open.
  const bool agreed = !v || !jsc_value_is_boolean(v) || jsc_value_to_boolean(v);
  if (v) g_object_unref(v);
  if (error) g_error_free(error);
  if (agreed) end_session_then_close(shell, false);
}

// The close button asks the page first: with unsaved text it shows its own
// Save / Don't save / Cancel dialog (never the web engine's generic prompt)
// and answers whether the window may go.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.view) return FALSE;
  if (shell.closing || shell.asking_to_close) return TRUE;
  shell.asking_to_close = true;
  webkit_web_view_call_async_javascript_function(
      shell.view, "return window.__velnaRequestClose ? await window.__velnaRequestClose() : true;", -1, nullptr,
      nullptr, nullptr, nullptr, on_close_answered, &shell);
  return TRUE;
}

// The desktop session is about to end (a logout, a shutdown): the page keeps
// its unsaved text (saved with auto-save on, else as a recovery draft) while
// the logout waits, at most as long as a signal's end does. The session may
// still be cancelled, so the window stays. A hold is freed by the last of its
// two ends: the page's answer and the time limit.
struct LogoutHold {
  Shell* shell;
  guint cookie;
  int ends_left = 2;
};

void release_logout(LogoutHold* hold) {
  if (hold->cookie && hold->shell->app) gtk_application_uninhibit(hold->shell->app, hold->cookie);
  hold->cookie = 0;
  if (--hold->ends_left == 0) delete hold;
}

void on_unsaved_kept(GObject* view, GAsyncResult* result, gpointer data) {
  auto* hold = static_cast<LogoutHold*>(data);
  if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(v);
  }
  release_logout(hold);
}

void on_query_end(GtkApplication* app, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.view || shell.closing) return;
  auto* hold = new LogoutHold{&shell, gtk_application_inhibit(app, shell.window, GTK_APPLICATION_INHIBIT_LOGOUT,
                                                              "Keeping unsaved text")};
  webkit_web_view_call_async_javascript_function(
      shell.view, "if (window.__velnaKeepUnsaved) await window.__velnaKeepUnsaved();", -1, nullptr, nullptr,
      nullptr, nullptr, on_unsaved_kept, hold);
  // The logout waits no longer than this, though the answer may never come.
  g_timeout_add_full(G_PRIORITY_DEFAULT, kUnattendedWaitMs,
                     [](gpointer d) -> gboolean {
                       release_logout(static_cast<LogoutHold*>(d));
                       return G_SOURCE_REMOVE;
                     },
                     hold, nullptr);
}

// The application ends while its window is still there: the session
// manager's "stop" at a logout quits the main loop without a close. The main
// loop no longer runs the page's answer, so it is run here, for as long as a
// signal's end waits: the page keeps its unsaved text and ends its session.
void on_shutdown(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!shell.view || shell.closing) return;
  shell.closing = true;
  // Static: the answer may come after this returns, or never (once a process).
  static bool answered = false;
  webkit_web_view_call_async_javascript_function(
      shell.view, "if (window.__velnaEndSession) await window.__velnaEndSession(true);", -1, nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer done) {
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
          g_object_unref(v);
        }
        *static_cast<bool*>(done) = true;
      },
      &answered);
  const gint64 until = g_get_monotonic_time() + gint64{kUnattendedWaitMs} * 1000;
  while (!answered && g_get_monotonic_time() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
  handle_window_destroyed(*shell.state);
}

GdkPixbuf* icon_pixbuf(const RgbaImage& img) {
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height, img.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

void open_main_window(Shell& shell) {
  const WindowSettings& ws = shell.context->config.windows.front();
  GtkWidget* window = gtk_application_window_new(shell.app);
  shell.window = GTK_WINDOW(window);
  gtk_window_set_title(shell.window, ws.title.c_str());
  gtk_window_set_default_size(shell.window, ws.width, ws.height);
  GdkGeometry hints{};
  hints.min_width = ws.min_width;
  hints.min_height = ws.min_height;
  gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(shell.window, ws.resizable);
  gtk_window_set_deletable(shell.window, ws.closable);
  GdkPixbuf* icon = icon_pixbuf(shell.context->default_window_icon);
  gtk_window_set_icon(shell.window, icon);
  g_object_unref(icon);

  WebKitWebContext* context = new_page_context();
  mark_startup("web-context-made");
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
  register_schemes(shell, context);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(shell, content);
  install_startup_probe(shell, content);
  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", shell.automation ? TRUE : FALSE, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  watch_page_load(shell);
  watch_page_process(shell);
  mark_startup("web-view-made");

  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_developer_extras(settings, ws.devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);
  g_signal_connect(shell.view, "button-press-event", G_CALLBACK(on_button_press), &shell);
  g_signal_connect(shell.view, "button-release-event", G_CALLBACK(on_button_release), &shell);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), &shell);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  const std::string url = std::string(kInterfaceOrigin) + "/" + ws.page;
  webkit_web_view_load_uri(shell.view, url.c_str());
  mark_startup("page-asked-for");
  gtk_widget_show_all(window);
  mark_startup("window-realised");
  gtk_window_present(shell.window);
  shell.started = true;
  mark_startup("window-shown");
}

// The deep-link registration runs helper programs of the desktop: it waits
// until the page has loaded, and a little more, so that it never competes
// with the first screen for the processor. A page that never loads does not
// keep it from running.
constexpr guint kRegisterAfterLoadMs = 2000;
constexpr guint kRegisterAtLatestMs = 15000;

gboolean register_deep_links_now(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.deep_links_registered) return G_SOURCE_REMOVE;
  shell.deep_links_registered = true;
  const AppConfiguration& config = shell.context->config;
  const Status st = registration_in_background([&config]() -> Status {
    return register_deep_link_schemes(user_applications_dir(), config.identity.identifier,
                                      config.identity.product_name, current_executable(),
                                      deep_link_schemes(config));
  })();
  if (!st.ok()) log_warn("velna_lib", "Failed to register deep link schemes: " + st.error());
  return G_SOURCE_REMOVE;
}

void register_deep_links_after_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(kRegisterAfterLoadMs, register_deep_links_now, data);
}

// The primary instance starts: the window and its web view come first, so
// that WebKit's processes start while the per-user files are set up; no page
// command can run before that is done, as the page's calls reach the shell
// through this same main loop.
void on_startup(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  open_main_window(shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(register_deep_links_after_load), &shell);
  g_timeout_add(kRegisterAtLatestMs, register_deep_links_now, &shell);
  setup_app(*shell.state, nullptr);
  mark_startup("setup-done");
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const std::vector<std::string> args = command_line_args(cmdline);
  if (g_application_command_line_get_is_remote(cmdline) || shell.command_line_taken) {
    on_second_instance(args, [&shell] { bring_window_forward(shell); },
                       [&shell](std::string_view event, std::string_view payload) { emit_to_page(shell, event, payload); });
    return 0;
  }
  // The first start's deep links are held for the page to ask for (the page
  // cannot ask before this runs: its calls wait for the main loop).
  shell.command_line_taken = true;
  shell.services.startup_deep_links = deep_link_args(args);
  return 0;
}

// A logout or a kill (SIGTERM, SIGHUP, SIGINT): the page keeps its unsaved
// text and ends its session as for a close, waited for about two seconds; a
// second signal does not wait. g_unix_signal_add runs this from the main
// loop, never inside the signal handler. Closing the window ends the process
// the usual way (desktop status cleared).
gboolean on_terminate_signal(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.view && !shell.closing) end_session_then_close(shell, true);
  else if (shell.window) destroy_main_window(shell);
  else g_application_quit(G_APPLICATION(shell.app));
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool asks_for_automation(const std::vector<std::string>& args) {
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--automation") != args.end();
}

void bring_window_forward(Shell& shell) {
  if (!shell.window) return;
  gtk_window_deiconify(shell.window);
  gtk_window_present(shell.window);
}

void open_external_uri(const std::string& uri) {
  // Only web and mail links leave the application, and never through a shell.
  if (uri.rfind("http://", 0) != 0 && uri.rfind("https://", 0) != 0 && uri.rfind("mailto:", 0) != 0) return;
  if (auto st = launch_default_for_uri(uri); !st) log_warn("velna_lib", "Failed to open " + uri + ": " + st.error());
}

int run_shell(Shell& shell, int argc, char** argv) {
  const std::string& id = shell.context->config.identity.identifier;
  // A window started for a WebDriver is an instance of its own: the driver
  // talks only to the process it started, so that process never hands its
  // start to one already on the session bus and quits, nor waits for the bus
  // to let go of the name of one that is still ending.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (asks_for_automation(std::vector<std::string>(argv, argv + argc))) {
    flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  }
  shell.app = gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, flags);
  // The window opens as the application starts, before its command line is
  // read: whether a WebDriver drives it is known from the arguments now.
  shell.automation = asks_for_automation(std::vector<std::string>(argv, argv + argc));
  // Test mode: the page runs its self-test and reports to this file; the
  // test may name the project to open, so that no command is needed for it.
  if (const char* report = std::getenv("VELNA_TEST_REPORT")) {
    shell.test_report = report;
    if (const char* root = std::getenv("VELNA_TEST_ROOT")) set_locked(shell.state->root_path, std::string(root));
  }
  shell.csp = content_security_policy(shell.context->config, *shell.context->assets);
  shell.services.context = shell.context;
  shell.handle.resource_dir = resource_dir();
  shell.services.app = &shell.handle;
  add_portable_services(shell.service_table, shell.services);
  add_window_services(shell);

  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(shell.app, "command-line", G_CALLBACK(on_command_line), &shell);
  g_unix_signal_add(SIGTERM, on_terminate_signal, &shell);
  g_unix_signal_add(SIGINT, on_terminate_signal, &shell);
  g_unix_signal_add(SIGHUP, on_terminate_signal, &shell);
  // The session manager tells of a logout ahead ("query-end") only to an
  // application that registers with it.
  g_object_set(shell.app, "register-session", TRUE, nullptr);
  g_signal_connect(shell.app, "query-end", G_CALLBACK(on_query_end), &shell);
  g_signal_connect(shell.app, "shutdown", G_CALLBACK(on_shutdown), &shell);
  const int status = g_application_run(G_APPLICATION(shell.app), argc, argv);
  g_object_unref(shell.app);
  shell.app = nullptr;
  return status;
}

}  // namespace velna
