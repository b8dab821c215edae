#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: one GtkApplication (unique on
// the session bus), window "main" with one web view that shows the embedded
// interface, the page bridge and the URI schemes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "shell/app_config.hpp"
#include "shell/command_lane.hpp"
#include "shell/shell_services.hpp"
#include "state/app_state.hpp"

namespace velna {

struct Shell {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;  // window "main", null once destroyed
  WebKitWebView* view = nullptr;
  AppState* state = nullptr;
  const AppContext* context = nullptr;
  AppHandle handle;
  ShellServices services;
  ServiceTable service_table;
  std::string csp;
  bool started = false;       // window "main" was opened
  bool command_line_taken = false;  // the first start's command line was read
  bool deep_links_registered = false;  // the deep-link registration has run (or started)
  bool restart = false;       // "plugin:process|restart" asked for a new start
  int exit_code = 0;          // "plugin:process|exit"
  std::string test_report;    // VELNA_TEST_REPORT: file the self-test reports to
  bool automation = false;    // "--automation": the web view is handed to a WebDriver
  bool closing = false;       // the page is ending its session before the window goes
  bool asking_to_close = false;  // the close button's question to the page awaits its answer
  // The page's web process ended by itself (page_process.cpp): how and when
  // the last end came, how many came close together, the new page's load
  // waiting to start, and the note that tells the new page of the end.
  std::string page_end_reason;
  gint64 page_ended_at = 0;
  unsigned page_ends_in_run = 0;
  guint page_reload_source = 0;
  WebKitUserScript* page_end_note = nullptr;
  std::string bridge_token;   // carried by the main frame's calls alone (random, made with the bridge)
  // The page's commands run here, off the window's thread.
  std::shared_ptr<CommandLane> commands = std::make_shared<CommandLane>();
  // Unsaved texts kept or dropped run in a lane of their own: never behind a
  // long command, and in the order asked (a discard never lands after a
  // later keep of the same note).
  std::shared_ptr<CommandLane> drafts = std::make_shared<CommandLane>();
};

// Whether the command line (the program's name first) asks for a window
// handed to a WebDriver: "--automation".
bool asks_for_automation(const std::vector<std::string>& args);

// Picks how the web view's frames reach the window (`automation`: the window
// is started for a WebDriver). Sets an environment variable, so it runs first
// in main, before any other thread.
void choose_web_renderer(bool automation);

// Runs the application to its end and returns the process exit status.
int run_shell(Shell& shell, int argc, char** argv);

// Parts of the shell, one file each.
void register_schemes(Shell& shell, WebKitWebContext* context);
void install_bridge(Shell& shell, WebKitUserContentManager* manager);
void emit_to_page(Shell& shell, std::string_view event, std::string_view payload_json);
void add_window_services(Shell& shell);
void bring_window_forward(Shell& shell);
void open_external_uri(const std::string& uri);
// Start-up marks of the page (no-ops unless VELNA_MEASURE_STARTUP is set).
void install_startup_probe(Shell& shell, WebKitUserContentManager* manager);
void watch_page_load(Shell& shell);
// The page's web process: the context that bounds its memory, and the watch
// that starts the page again when the process ends by itself.
WebKitWebContext* new_page_context();
void watch_page_process(Shell& shell);

}  // namespace velna
