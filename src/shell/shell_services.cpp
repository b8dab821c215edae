/*
 * Fills a table of handlers, keyed by full command name, and routes page calls through it. A
 * handler takes its arguments from the invoke and answers on that same invoke, through run_sync or
 * directly. Handlers that need state hold the ShellServices by reference, so it must outlive the
 * table, and its context must be set before an app or updater command runs. The router checks a
 * service call against the grants before the table lookup; other names go to the application's
 * dispatcher.
 */
#include "shell/shell_services.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>

#include "commands/invoke.hpp"
#include "shell/desktop_entry.hpp"
#include "updates/update_check.hpp"

namespace velna {
namespace fs = std::filesystem;

std::string json_dump(const json::Value& value) {
  // Indent -1 keeps the text on one line, and false leaves non-ASCII characters as they are
  // instead of escaping them.
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

namespace {

// A string converts to a JSON value first, so it reaches the page quoted and escaped.
void reply_value_json(CommandInvoke& inv, const json::Value& v) { reply_json_text(inv, json_dump(v)); }

// Paths as the page sees them: "/" separated, no trailing "/" but the root's.
std::string path_text(const fs::path& p) {
  // Normalising works on the text alone and follows no symbolic link: "a/./b/../c/" becomes
  // "a/c/", and the loop then drops the last "/".
  std::string s = p.lexically_normal().generic_string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Only an empty input is still empty here; "a/.." has already become ".".
  return s.empty() ? std::string(".") : s;
}

// None stands both for an unknown name and for a directory that is not set on this system; the
// caller reports the two alike.
std::optional<fs::path> base_directory(const ShellServices& svc, std::string_view name) {
  const std::string id = svc.context ? svc.context->config.identity.identifier : std::string();
  auto special = [](GUserDirectory d) -> std::optional<fs::path> {
    const char* p = g_get_user_special_dir(d);
    // GLib returns null for a special directory that is not configured, and a path must not be
    // built from null.
    if (!p) return std::nullopt;
    return fs::path(p);
  };
  if (name == "home") return fs::path(g_get_home_dir());
  if (name == "config") return fs::path(g_get_user_config_dir());
  // Linux has no separate local data directory, so both names share one, as appData and
  // appLocalData do below.
  if (name == "data" || name == "localData") return fs::path(g_get_user_data_dir());
  if (name == "cache") return fs::path(g_get_user_cache_dir());
  if (name == "runtime") return fs::path(g_get_user_runtime_dir());
  if (name == "temp") return fs::path(g_get_tmp_dir());
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "resource") {
    // An empty directory counts as unavailable; passed on, it would reach the page as ".".
    if (svc.app && !svc.app->resource_dir.empty()) return svc.app->resource_dir;
    return std::nullopt;
  }
  if (name == "executable") {
    const fs::path exe = current_executable();
    if (exe.empty()) return std::nullopt;
    return exe.parent_path();
  }
  if (name == "appConfig") return fs::path(g_get_user_config_dir()) / id;
  if (name == "appData" || name == "appLocalData") return fs::path(g_get_user_data_dir()) / id;
  if (name == "appCache") return fs::path(g_get_user_cache_dir()) / id;
  // Logs go under the data directory: "/home/u/.local/share" and identifier "x" give
  // "/home/u/.local/share/x/logs".
  if (name == "appLog") return fs::path(g_get_user_data_dir()) / id / "logs";
  return std::nullopt;
}

// None of these commands checks that a path exists. Only resolve_directory and resolve depend on
// the surroundings (the user's directories, the current directory); the others work on the given
// text.
void add_path_service(ServiceTable& t, ShellServices& svc) {
  t["plugin:path|resolve_directory"] = [&svc](CommandInvoke& inv) {
    run_sync(
        inv,
        [&svc](const std::string& directory, std::optional<std::string> path) -> Result<std::string> {
          auto base = base_directory(svc, directory);
          if (!base) return fail(fmt::format("The base directory {} is not available", directory));
          // Joining with "/" drops the base when the path is absolute. With base "/home/u",
          // "docs/../a" gives "/home/u/a".
          return path_text(path ? *base / *path : *base);
        },
        arg::string("directory"), arg::optional_string("path"));
  };
  t["plugin:path|resolve"] = [](CommandInvoke& inv) {
    run_sync(
        inv,
        [](const std::vector<std::string>& paths) -> Result<std::string> {
          std::error_code ec;
          // This overload returns an empty path on failure instead of throwing, and the parts are
          // then joined without a starting directory. From "/w", the parts "a" and "../b" give
          // "/w/b".
          fs::path out = fs::current_path(ec);
          for (const std::string& p : paths) out = p.empty() ? out : out / p;  // an absolute part restarts
          return path_text(out);
        },
        arg::string_list("paths"));
  };
  t["plugin:path|normalize"] = [](CommandInvoke& inv) {
    run_sync(inv, [](const std::string& p) -> Result<std::string> { return path_text(fs::path(p)); },
             arg::string("path"));
  };
  // Joins as text, so unlike resolve an absolute later part does not restart the path: "/a" and
  // "/b" give "/a/b". No parts, or only empty ones, give ".".
  t["plugin:path|join"] = [](CommandInvoke& inv) {
    run_sync(
        inv,
        [](const std::vector<std::string>& paths) -> Result<std::string> {
          std::string joined;
          for (const std::string& p : paths) {
            if (p.empty()) continue;
            // No separator goes before the first part, or the relative "a" and "b" would turn into
            // the absolute "/a/b".
            if (!joined.empty()) joined += '/';
            joined += p;
          }
          return path_text(fs::path(joined));
        },
        arg::string_list("paths"));
  };
  t["plugin:path|dirname"] = [](CommandInvoke& inv) {
    run_sync(
        inv,
        [](const std::string& p) -> Result<std::string> {
          // The trailing "/" has to go first: the parent of "a/b/" would be "a/b", while that of
          // "a/b" is "a".
          const fs::path normal = fs::path(path_text(fs::path(p)));
          // A single relative name such as "a" has no parent. The root needs its own test, because
          // the library gives it itself as parent.
          if (!normal.has_parent_path() || normal == normal.root_path()) {
            return fail("Couldn't get the parent directory");
          }
          return path_text(normal.parent_path());
        },
        arg::string("path"));
  };
  t["plugin:path|extname"] = [](CommandInvoke& inv) {
    run_sync(
        inv,
        [](const std::string& p) -> Result<std::string> {
          // Only the last extension counts: "a.tar.gz" gives "gz". A name like ".bashrc" has none
          // and fails, while "a." gives an empty string.
          const fs::path ext = fs::path(p).extension();
          if (ext.empty()) return fail("Couldn't get the extension of the file");
          return ext.string().substr(1);
        },
        arg::string("path"));
  };
  t["plugin:path|basename"] = [](CommandInvoke& inv) {
    run_sync(
        inv,
        [](const std::string& p, std::optional<std::string> ext) -> Result<std::string> {
          std::string name = fs::path(path_text(fs::path(p))).filename().string();
          // The root has no file name, an empty path has become ".", and "../.." still ends in
          // "..": none of them names an entry.
          if (name.empty() || name == "." || name == "..") return fail("Couldn't get the basename");
          // The suffix is compared as plain text, dot included: "a.txt" without ".txt" is "a",
          // without "txt" it is "a.". A name equal to the suffix is kept whole, so the answer is
          // never empty.
          if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
            name.resize(name.size() - ext->size());
          }
          return name;
        },
        arg::string("path"), arg::optional_string("ext"));
  };
  t["plugin:path|is_absolute"] = [](CommandInvoke& inv) {
    run_sync(inv, [](const std::string& p) -> Result<bool> { return fs::path(p).is_absolute(); },
             arg::string("path"));
  };
}

// The identity is read at each call, not copied at registration, so the answers follow the context
// held at that time.
void add_app_service(ServiceTable& t, ShellServices& svc) {
  t["plugin:app|version"] = [&svc](CommandInvoke& inv) {
    reply_value_json(inv, svc.context->config.identity.version);
  };
  t["plugin:app|name"] = [&svc](CommandInvoke& inv) {
    reply_value_json(inv, svc.context->config.identity.product_name);
  };
  t["plugin:app|identifier"] = [&svc](CommandInvoke& inv) {
    reply_value_json(inv, svc.context->config.identity.identifier);
  };
  // Not installed from a package that the program could name.
  t["plugin:app|bundle_type"] = [](CommandInvoke& inv) { reply_json_text(inv, "null"); };
  // Application-level listeners (back buttons and the like) have no source here.
  t["plugin:app|register_listener"] = [](CommandInvoke& inv) { reply_json_text(inv, "null"); };
  t["plugin:app|remove_listener"] = [](CommandInvoke& inv) { reply_json_text(inv, "null"); };
}

void add_event_service(ServiceTable& t, ShellServices& svc) {
  // The page keeps its own handlers (window.velna.listen); the shell only
  // hands out ids and relays what the page emits.
  t["plugin:event|listen"] = [&svc](CommandInvoke& inv) {
    // The event name is required but not used. Ids count up from the stored value and are not
    // reused on unlisten; the counter is a plain integer, so listen calls must not run on several
    // threads at once.
    run_sync(
        inv, [&svc](const std::string&) -> Result<std::uint64_t> { return svc.next_listener_id++; },
        arg::string("event"));
  };
  t["plugin:event|unlisten"] = [](CommandInvoke& inv) { reply_json_text(inv, "null"); };
  auto emit = [&svc](CommandInvoke& inv) {
    run_sync(
        inv,
        [&svc, &inv](const std::string& event) -> Status {
          // A call without a payload member still emits, with null as its payload.
          std::string payload = "null";
          if (inv.payload.value.is_object() && inv.payload.value.contains("payload")) {
            payload = json_dump(inv.payload.value["payload"]);
          }
          // Without an application handle or an emit function the event is dropped, and the call
          // still succeeds.
          if (svc.app && svc.app->emit) svc.app->emit(event, payload);
          return {};
        },
        arg::string("event"));
  };
  t["plugin:event|emit"] = emit;
  // The only target there is is window "main".
  t["plugin:event|emit_to"] = emit;
}

void add_deep_link_service(ServiceTable& t, ShellServices& svc) {
  t["plugin:deep-link|get_current"] = [&svc](CommandInvoke& inv) {
    // No links answers null, not an empty list. The list is not cleared by reading, so a repeated
    // call gets the same answer.
    if (svc.startup_deep_links.empty()) return reply_json_text(inv, "null");
    reply_value_json(inv, json::Value(svc.startup_deep_links));
  };
}

void add_updater_service(ServiceTable& t, ShellServices& svc) {
  auto answer = [&svc](CommandInvoke& inv) {
    const json::Value& endpoints = svc.context->config.services["updater"]["endpoints"];
    // An empty list counts as not configured, and that reason is given ahead of the platform's.
    if (endpoints.empty()) return reply_error(inv, kUpdatesNotConfigured);
    // Replacing the program in place is the system package manager's job here.
    reply_error(inv, "Installing updates from within the application is not supported on Linux");
  };
  for (const char* c : {"check", "download", "install", "download_and_install"}) {
    t[std::string("plugin:updater|") + c] = answer;
  }
}

// Registers handlers that only fail, so that a granted call gets the reason instead of a "not
// found" error.
void add_unsupported(ServiceTable& t, std::string_view service, std::initializer_list<std::string_view> commands,
                     std::string text) {
  for (std::string_view c : commands) {
    // The text is captured by value because the handler outlives this function's parameter.
    t[fmt::format("plugin:{}|{}", service, c)] = [text](CommandInvoke& inv) { reply_error(inv, text); };
  }
}

}  // namespace

// Entries are assigned, so a key already in the table is replaced: a caller with its own version
// of one of these commands must add it after this call.
void add_portable_services(ServiceTable& t, ShellServices& svc) {
  add_path_service(t, svc);
  add_app_service(t, svc);
  add_event_service(t, svc);
  add_deep_link_service(t, svc);
  add_updater_service(t, svc);
  // No service here hands out a resource, so there is nothing to release.
  t["plugin:resources|close"] = [](CommandInvoke& inv) { reply_json_text(inv, "null"); };
  add_unsupported(t, "image", {"new", "from_bytes", "from_path", "rgba", "size"},
                  "Images are not supported by this window shell");
  add_unsupported(t, "menu",
                  {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                   "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
                   "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp",
                   "is_checked", "set_checked", "set_icon"},
                  "Menus are not supported by this window shell");
  add_unsupported(t, "tray",
                  {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                   "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
                  "Tray icons are not supported by this window shell");
  add_unsupported(t, "drag", {"start_drag"}, "Dragging files out of the window is not supported by this window shell");
}

void route_page_call(const ServiceTable& services, const AppDispatch& dispatch, const PageCaller& caller,
                     const CommandGrantTable& grants, CommandInvoke& invoke) {
  if (parse_service_call(invoke.name)) {
    // The gate comes before the lookup, so a command that is not granted is refused the same way
    // whether or not it exists.
    auto gate = gate_service_command(grants, invoke.name, caller.window_label, caller.webview_label, caller.origin);
    if (!gate.ok()) return reply_error(invoke, gate.error());
    const auto it = services.find(invoke.name);
    if (it == services.end()) return reply_error(invoke, command_not_found_text(invoke.name));
    return it->second(invoke);
  }
  // The application's commands reach every file of the user: only the
  // application's own page in its own window may call them.
  if (caller.origin.kind != OriginKind::Local || caller.window_label != "main") {
    // Uses the wording of the gate's refusal, so the page sees one form for both kinds of command.
    return reply_error(invoke, fmt::format("Command {} not allowed by ACL", invoke.name));
  }
  // Copied first because the dispatcher may change the invoke, and the error text needs the name
  // afterwards.
  const std::string name = invoke.name;
  // False must mean that the dispatcher has not answered, or the invoke would be answered twice.
  if (!dispatch(invoke)) reply_error(invoke, command_not_found_text(name));
}

}  // namespace velna
