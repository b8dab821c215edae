// Service commands that need the window: window and web-view queries, the
// window title, native dialogs, process exit and restart, the shell version.
#include <fmt/format.h>

#include <memory>

#include "commands/invoke.hpp"
#include "shell/gtk/shell.hpp"

namespace velna {
namespace {

constexpr const char* kNoWindow = "window not found";

// The window a command names ("label", default "main"), or an error.
Result<GtkWindow*> target_window(Shell& shell, CommandInvoke& inv) {
  // An absent label counts as "main". A label other than "main" and a window already destroyed get
  // the same error, so a caller that receives a value holds a non-null window pointer.
  auto label = arg::read(inv, arg::optional_string("label"));
  if (!label.ok()) return label.failure();
  if ((*label && **label != "main") || !shell.window) return fail(kNoWindow);
  return shell.window;
}

// Coordinates and sizes are given to these helpers already multiplied by the scale factor. GTK and
// GDK count in logical pixels, while the page is answered in device pixels.
json::Value position_json(int x, int y) { return {{"x", x}, {"y", y}}; }
json::Value size_json(int w, int h) { return {{"width", w}, {"height", h}}; }

// Describes one monitor in device pixels; a null monitor becomes JSON null, so callers may pass on
// whatever GDK returns. With a logical geometry of 1920 by 1080 and a scale factor of 2, the size
// reported is 3840 by 2160.
json::Value monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, work;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &work);
  const int s = gdk_monitor_get_scale_factor(m);
  // GDK may know no model name; the field is then null and the rest of the description still
  // stands.
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json::Value(model) : json::Value(nullptr)},
          {"size", size_json(geo.width * s, geo.height * s)},
          {"position", position_json(geo.x * s, geo.y * s)},
          {"workArea", {{"position", position_json(work.x * s, work.y * s)},
                        {"size", size_json(work.width * s, work.height * s)}}},
          {"scaleFactor", s}};
}

// State flags live on the GdkWindow, which exists only once the widget is realized. Before that
// the result is 0, so every flag tested on it reads as false.
GdkWindowState window_state(GtkWindow* w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// Adds a window command that answers a JSON value computed from the window.
void add_query(Shell& shell, const std::string& command, std::function<json::Value(Shell&, GtkWindow*)> fn) {
  // The handler outlives this call, so it keeps its own copy of fn. It holds shell by reference,
  // and the table is itself a member of Shell: a Shell moved or copied after registration would
  // leave the handlers pointing at the old object.
  shell.service_table["plugin:window|" + command] = [&shell, fn](CommandInvoke& inv) {
    auto w = target_window(shell, inv);
    // Replying here keeps fn from running without a window, which is why the query functions below
    // do not check theirs for null.
    if (!w.ok()) return reply_error(inv, w.error());
    reply_json_text(inv, json_dump(fn(shell, *w)));
  };
}

void add_window_queries(Shell& shell) {
  // Does not go through target_window: a missing window is an empty list here, not an error, and a
  // label in the call is not read.
  shell.service_table["plugin:window|get_all_windows"] = [&shell](CommandInvoke& inv) {
    reply_json_text(inv, shell.window ? "[\"main\"]" : "[]");
  };
  add_query(shell, "scale_factor", [](Shell&, GtkWindow* w) { return json::Value(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
  // The inner position is the origin of the GdkWindow itself, the outer one below comes from the
  // frame extents, which take in the window manager's decorations. Both stay at 0, 0 while the
  // window is not realized.
  add_query(shell, "inner_position", [](Shell&, GtkWindow* w) {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int x = 0, y = 0;
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_origin(g, &x, &y);
    return position_json(x * s, y * s);
  });
  add_query(shell, "outer_position", [](Shell&, GtkWindow* w) {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkRectangle r{0, 0, 0, 0};
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &r);
    return position_json(r.x * s, r.y * s);
  });
  // Uses the widget's allocation, so it needs no GdkWindow, unlike the outer size, which is read
  // from the frame extents.
  add_query(shell, "inner_size", [](Shell&, GtkWindow* w) {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return size_json(gtk_widget_get_allocated_width(GTK_WIDGET(w)) * s, gtk_widget_get_allocated_height(GTK_WIDGET(w)) * s);
  });
  add_query(shell, "outer_size", [](Shell&, GtkWindow* w) {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkRectangle r{0, 0, 0, 0};
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(g, &r);
    return size_json(r.width * s, r.height * s);
  });
  add_query(shell, "is_fullscreen", [](Shell&, GtkWindow* w) { return json::Value((window_state(w) & GDK_WINDOW_STATE_FULLSCREEN) != 0); });
  add_query(shell, "is_minimized", [](Shell&, GtkWindow* w) { return json::Value((window_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0); });
  add_query(shell, "is_maximized", [](Shell&, GtkWindow* w) { return json::Value(gtk_window_is_maximized(w) != FALSE); });
  add_query(shell, "is_focused", [](Shell&, GtkWindow* w) { return json::Value(gtk_window_is_active(w) != FALSE); });
  add_query(shell, "is_decorated", [](Shell&, GtkWindow* w) { return json::Value(gtk_window_get_decorated(w) != FALSE); });
  add_query(shell, "is_resizable", [](Shell&, GtkWindow* w) { return json::Value(gtk_window_get_resizable(w) != FALSE); });
  // GTK 3 has no separate flag for this, so the answer follows whether the window can be resized.
  add_query(shell, "is_maximizable", [](Shell&, GtkWindow* w) { return json::Value(gtk_window_get_resizable(w) != FALSE); });
  // A constant answer, yet it still passes through target_window, so a wrong label gets the error
  // and not true.
  add_query(shell, "is_minimizable", [](Shell&, GtkWindow*) { return json::Value(true); });
  add_query(shell, "is_closable", [](Shell&, GtkWindow* w) { return json::Value(gtk_window_get_deletable(w) != FALSE); });
  // This is the widget's own visible flag. Minimizing does not clear it, so a minimized window
  // still answers true.
  add_query(shell, "is_visible", [](Shell&, GtkWindow* w) { return json::Value(gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE); });
  add_query(shell, "is_enabled", [](Shell&, GtkWindow* w) { return json::Value(gtk_widget_is_sensitive(GTK_WIDGET(w)) != FALSE); });
  add_query(shell, "is_always_on_top", [](Shell&, GtkWindow* w) { return json::Value((window_state(w) & GDK_WINDOW_STATE_ABOVE) != 0); });
  add_query(shell, "title", [](Shell&, GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    return json::Value(t ? t : "");
  });
  // Dark when the settings prefer the dark variant or when the theme's own name ends in "-dark",
  // as "Adwaita-dark" does. The name arrives as a copy that must be freed, and it may be null.
  add_query(shell, "theme", [](Shell&, GtkWindow*) {
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    const bool is_dark = dark || (name && g_str_has_suffix(name, "-dark"));
    g_free(name);
    return json::Value(is_dark ? "dark" : "light");
  });
  // The monitor is looked up through the GdkWindow, so the answer is null until the window is
  // realized.
  add_query(shell, "current_monitor", [](Shell&, GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g ? monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), g)) : json::Value(nullptr);
  });
  // A display need not have a primary monitor; monitor_json turns the null into a JSON null.
  add_query(shell, "primary_monitor", [](Shell&, GtkWindow*) {
    return monitor_json(gdk_display_get_primary_monitor(gdk_display_get_default()));
  });
  add_query(shell, "available_monitors", [](Shell&, GtkWindow*) {
    GdkDisplay* d = gdk_display_get_default();
    json::Value list = json::Value::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return list;
  });
  // Without a seat or a pointer device the position stays 0, 0. The pointer is read in logical
  // coordinates and scaled by the factor of the window, not by that of the monitor under the
  // pointer.
  add_query(shell, "cursor_position", [](Shell&, GtkWindow* w) {
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int x = 0, y = 0;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * s, y * s);
  });
  // Asks the display and not the window, so it works without a window and reads no label. Both
  // coordinates must be numbers before they are converted below.
  shell.service_table["plugin:window|monitor_from_point"] = [](CommandInvoke& inv) {
    const json::Value& a = inv.payload.value;
    if (!a.is_object() || !a.contains("x") || !a.contains("y") || !a["x"].is_number() || !a["y"].is_number()) {
      return reply_error(inv, "monitor_from_point needs the numbers x and y");
    }
    // The conversion to int drops the fraction, so 12.9 becomes 12. A point outside all monitors
    // gets a nearby one from GDK.
    GdkMonitor* m = gdk_display_get_monitor_at_point(gdk_display_get_default(), a["x"].get<int>(), a["y"].get<int>());
    reply_json_text(inv, json_dump(monitor_json(m)));
  };
  // The change is a request to the window manager, and the reply does not wait for it. An
  // is_maximized query sent right after may still see the old state.
  shell.service_table["plugin:window|internal_toggle_maximize"] = [&shell](CommandInvoke& inv) {
    auto w = target_window(shell, inv);
    if (!w.ok()) return reply_error(inv, w.error());
    if (gtk_window_is_maximized(*w)) gtk_window_unmaximize(*w);
    else gtk_window_maximize(*w);
    reply_json_text(inv, "null");
  };
  // The window is resolved first, so a wrong label is reported before the title argument is looked
  // at. The inner lambda borrows w from this handler's frame and may only run before the handler
  // returns.
  shell.service_table["plugin:window|set_title"] = [&shell](CommandInvoke& inv) {
    auto w = target_window(shell, inv);
    if (!w.ok()) return reply_error(inv, w.error());
    run_sync(
        inv,
        [&](const std::string& title) -> Status {
          gtk_window_set_title(*w, title.c_str());
          return {};
        },
        arg::string("value"));
  };
}

void add_webview_services(Shell& shell) {
  shell.service_table["plugin:webview|get_all_webviews"] = [&shell](CommandInvoke& inv) {
    reply_json_text(inv, shell.view ? R"([{"label":"main","windowLabel":"main"}])" : "[]");
  };
  // The position is a constant, and neither the window nor the view is consulted for it.
  shell.service_table["plugin:webview|webview_position"] = [](CommandInvoke& inv) {
    reply_json_text(inv, R"({"x":0,"y":0})");
  };
  // Depends on the view alone and reads no label; the size is the view's allocation in device
  // pixels.
  shell.service_table["plugin:webview|webview_size"] = [&shell](CommandInvoke& inv) {
    if (!shell.view) return reply_error(inv, "webview not found");
    GtkWidget* v = GTK_WIDGET(shell.view);
    const int s = gtk_widget_get_scale_factor(v);
    reply_json_text(inv, json_dump(size_json(gtk_widget_get_allocated_width(v) * s, gtk_widget_get_allocated_height(v) * s)));
  };
  // The command stays registered so that the page gets a clear refusal.
  shell.service_table["plugin:webview|internal_toggle_devtools"] = [](CommandInvoke& inv) {
    reply_error(inv, "Developer tools are not enabled in this build");
  };
  // These functions report the WebKit library loaded at run time, which can differ from the
  // headers this was built with. The answer is a JSON string of the form "major.minor.micro".
  shell.service_table["plugin:app|shell_version"] = [](CommandInvoke& inv) {
    reply_json_text(inv, json_dump(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                               webkit_get_micro_version())));
  };
}

void add_process_services(Shell& shell) {
  // Both end the process through the normal window destruction, so the
  // desktop status is cleared as on any close.
  shell.service_table["plugin:process|exit"] = [&shell](CommandInvoke& inv) {
    // A code that cannot be read is refused before anything changes, so the window stays open.
    auto code = arg::read(inv, arg::optional_u32("code"));
    if (!code.ok()) return reply_error(inv, code.error());
    // A missing code means 0. The code is stored before the window is destroyed, so it is in place
    // for whatever reads it once the window is gone.
    shell.exit_code = static_cast<int>(code->value_or(0));
    // The reply goes out first, because destroying the window takes away the web view whose page
    // is waiting for it.
    reply_json_text(inv, "null");
    if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
  };
  // Nothing is started here: the handler only records the wish in shell.restart and then ends the
  // window, with the flag set and the reply sent before the destruction.
  shell.service_table["plugin:process|restart"] = [&shell](CommandInvoke& inv) {
    shell.restart = true;
    reply_json_text(inv, "null");
    if (shell.window) gtk_widget_destroy(GTK_WIDGET(shell.window));
  };
}

// ---------------------------------------------------------------- dialogs

struct DialogCall {
  // The page's call, moved off the handler's stack so that it can be answered when the user
  // responds, long after the handler has returned.
  std::shared_ptr<CommandInvoke> invoke;
  // Tells on_message_response which shape of answer the page expects; the file chooser's callback
  // does not read it.
  std::string command;
  // Only the file chooser uses this: true answers with an array of paths, false with a single
  // path.
  bool multiple = false;
};

// An argument that cannot be read as a string is treated like a missing one, so a bad title or
// label never stops a dialog.
std::string optional_text(CommandInvoke& inv, std::string_view key, std::string fallback) {
  auto v = arg::read(inv, arg::optional_string(key));
  return v.ok() && *v ? **v : fallback;
}

// Only a JSON true counts. A missing key, arguments that are not an object, the number 1 and the
// string "true" all read as false.
bool optional_flag(CommandInvoke& inv, std::string_view key) {
  const json::Value& args = inv.payload.value;
  if (!args.is_object()) return false;
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Answers the page and ends the life of both dialog and call. "message" answers null whatever was
// pressed. "ask" and "confirm" answer true only for Yes or OK, so closing the dialog with Escape
// or from its title bar counts as false.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  if (call->command == "message") {
    reply_json_text(*call->invoke, "null");
  } else {
    const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
    reply_json_text(*call->invoke, yes ? "true" : "false");
  }
  // GtkDialog does not close itself on a response. The call is deleted along with the dialog, so
  // nothing may use it after this handler.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  delete call;
}

// Builds and shows the dialog, then returns without an answer; on_message_response replies later.
// Only a missing or unreadable message is answered at once, before any widget exists.
void show_message_dialog(Shell& shell, CommandInvoke& inv, const std::string& command) {
  auto message = arg::read(inv, arg::string("message"));
  if (!message.ok()) return reply_error(inv, message.error());
  const std::string kind = optional_text(inv, "kind", "info");
  // The kinds "error" and "warning" win for all three commands. Any other kind gives the
  // information icon for "message" and the question icon for "ask" and "confirm", so "ask" with
  // kind "info" still shows a question.
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                              : command == "message"  ? GTK_MESSAGE_INFO
                                                      : GTK_MESSAGE_QUESTION;
  // The text is passed through "%s", because the argument is a printf format and a message holding
  // a percent sign would otherwise be read as one. It starts without buttons, since the branches
  // below add their own.
  GtkWidget* dialog = gtk_message_dialog_new(shell.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", message->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), optional_text(inv, "title", "Velna").c_str());
  GtkDialog* d = GTK_DIALOG(dialog);
  if (command == "ask") {
    // In button labels an underscore marks the next letter as the keyboard mnemonic, and this
    // holds for labels sent by the page too.
    gtk_dialog_add_button(d, optional_text(inv, "noLabel", "_No").c_str(), GTK_RESPONSE_NO);
    gtk_dialog_add_button(d, optional_text(inv, "yesLabel", "_Yes").c_str(), GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(d, GTK_RESPONSE_YES);
  } else if (command == "confirm") {
    gtk_dialog_add_button(d, optional_text(inv, "cancelLabel", "_Cancel").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(d, optional_text(inv, "okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(d, GTK_RESPONSE_OK);
  } else {
    gtk_dialog_add_button(d, optional_text(inv, "okLabel", "_OK").c_str(), GTK_RESPONSE_OK);
  }
  // The call is moved away here, so every argument must have been read before this line. The new
  // object belongs to the response handler, which deletes it.
  auto* call = new DialogCall{std::make_shared<CommandInvoke>(std::move(inv)), command, false};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), call);
  // Showing the dialog returns at once and runs no nested main loop, so the window goes on
  // handling events while the question is open.
  gtk_widget_show(dialog);
}

// Adds the page's file filters to the chooser. Missing or oddly shaped arguments, and list entries
// that are not objects, are skipped without an error.
void add_filters(GtkFileChooser* chooser, const json::Value& args) {
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        // The page sends bare extensions: "png" becomes the pattern "*.png".
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating ref
  }
}

// Answers the page with null on cancel, an array for a multiple choice, or one path, then releases
// dialog and call.
void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (response != GTK_RESPONSE_ACCEPT) {
    reply_json_text(*call->invoke, "null");
  } else if (call->multiple) {
    // The array form follows from what was asked and not from what was chosen: a single file still
    // comes back as a list of one.
    json::Value list = json::Value::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      list.push_back(static_cast<char*>(f->data));
      // The caller owns both the names and the list. Each name is freed after it went into the
      // JSON array, and the list's nodes are freed after the loop.
      g_free(f->data);
    }
    g_slist_free(files);
    reply_json_text(*call->invoke, json_dump(list));
  } else {
    // GTK returns null for a choice that has no local path; the page then gets the same null as on
    // cancel.
    gchar* name = gtk_file_chooser_get_filename(chooser);
    reply_json_text(*call->invoke, name ? json_dump(json::Value(name)) : "null");
    g_free(name);
  }
  // A native dialog is a plain object and not a widget, so it is released by dropping the
  // reference its constructor returned.
  g_object_unref(native);
  delete call;
}

// Shared by "open" and "save"; on_chooser_response gives the answer later. When saving, "multiple"
// is ignored and "directory" does not change the action.
void show_file_chooser(Shell& shell, CommandInvoke& inv, bool save) {
  const bool directory = optional_flag(inv, "directory");
  const bool multiple = !save && optional_flag(inv, "multiple");
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = optional_text(inv, "title", save ? "Save" : directory ? "Open Folder" : "Open");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), shell.window, action, save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string default_path = optional_text(inv, "defaultPath", "");
  if (!default_path.empty()) {
    // An existing folder is simply opened. For saving, "/tmp/a/notes.md" is split into the folder
    // "/tmp/a" and the suggested name "notes.md", as the file need not exist yet. For opening, the
    // path itself is preselected.
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    } else if (save) {
      gchar* dir = g_path_get_dirname(default_path.c_str());
      gchar* base = g_path_get_basename(default_path.c_str());
      // A folder that does not exist is left out, but the suggested name is still filled in.
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    } else {
      gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
  }
  // Must come before the move below, since the filters are read from the call's payload.
  add_filters(chooser, inv.payload.value);
  auto* call = new DialogCall{std::make_shared<CommandInvoke>(std::move(inv)), save ? "save" : "open", multiple};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void add_dialog_services(Shell& shell) {
  for (const char* command : {"message", "ask", "confirm"}) {
    // Capturing the bare pointer is enough: it points to a string literal, which outlives the loop
    // and the handler.
    shell.service_table[std::string("plugin:dialog|") + command] = [&shell, command](CommandInvoke& inv) {
      show_message_dialog(shell, inv, command);
    };
  }
  shell.service_table["plugin:dialog|open"] = [&shell](CommandInvoke& inv) { show_file_chooser(shell, inv, false); };
  shell.service_table["plugin:dialog|save"] = [&shell](CommandInvoke& inv) { show_file_chooser(shell, inv, true); };
}

}  // namespace

// Fills the shell's service table. Entries are assigned by key, so a handler already stored under
// one of these names is replaced.
void add_window_services(Shell& shell) {
  add_window_queries(shell);
  add_webview_services(shell);
  add_process_services(shell);
  add_dialog_services(shell);
}

}  // namespace velna
