/*
 * Decides which service commands a page may call. A fixed list of services is turned into a
 * catalogue of allow and deny permissions, and the catalogue's default sets, plus one single
 * permission, are turned into a table of grants keyed by the full command name. The gate then
 * looks a call up in that table and compares its origin and its window or web-view label with the
 * grants found. The catalogue must be built before the table, and both spell keys through the same
 * helper so that lookups agree.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace velna {
namespace {

// One row of the list. The split between the two groups matters: a command in either gets allow
// and deny permissions, but only the first group becomes part of the service's default set and is
// granted with it.
struct ServiceCommands {
  std::string_view service;
  std::initializer_list<std::string_view> defaults;  // members of the default set, in order
  std::initializer_list<std::string_view> others;    // catalogued, not in the default set
};

// Every service of the window shell with its commands. The window service's
// `set_title` is catalogued outside its default set and granted on its own.
const std::initializer_list<ServiceCommands>& service_commands() {
  // A command added to a default group here is granted without further code if its service is
  // named in the "core" set or in kGrantedPluginSets. "log" is in neither, so its command is
  // catalogued but gets no grant.
  static const std::initializer_list<ServiceCommands> all = {
      {"core:app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"},
       {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers", "remove_data_store",
        "set_app_theme", "set_dock_visibility"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
       {}},
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:resources", {"close"}, {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"},
       {}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
        "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_show"}},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize"},
       {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
        "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
        "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
        "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
        "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
        "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
        "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
        "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
        "toggle_maximize", "unmaximize", "unminimize"}},
      {"deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
      {"dialog", {"ask", "confirm", "message", "save", "open"}, {}},
      {"drag", {"start_drag"}, {}},
      {"log", {"log"}, {}},
      {"process", {"exit", "restart"}, {}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
  };
  return all;
}

// Services whose default sets are granted besides those reached through "core".
constexpr std::string_view kGrantedPluginSets[] = {"deep-link", "dialog", "drag", "process", "updater"};

// Permission names use dashes where commands use underscores: "set_title" becomes "set-title". The
// command itself keeps its underscores in the entries and the keys.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Built-in services are catalogued under "core:" but called without it: "core:window" gives
// "window", while "dialog" stays as it is.
std::string_view key_service_name(std::string_view service) {
  constexpr std::string_view core = "core:";
  return service.starts_with(core) ? service.substr(core.size()) : service;
}

}  // namespace

// The form a call's name must have to be found in the grant table: "core:window" and "set_title"
// give "plugin:window|set_title".
std::string command_key(std::string_view service, std::string_view command) {
  return fmt::format("plugin:{}|{}", key_service_name(service), command);
}

// Builds one manifest for each service, then a "core" manifest that holds no permissions of its
// own and only names the default sets of other services.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  PermissionManifest core;
  core.default_set.identifier = "default";
  for (const ServiceCommands& s : service_commands()) {
    PermissionManifest m;
    m.default_set.identifier = "default";
    // Writes the pair of permissions for one command into the current manifest. The deny entry
    // carries the command in its denied list, so it adds nothing when build_grant_table reads the
    // allowed commands.
    auto add = [&](std::string_view command) {
      const std::string allow = "allow-" + dashed(command);
      const std::string deny = "deny-" + dashed(command);
      m.permissions[allow] = PermissionEntry{allow, {std::string(command)}, {}};
      m.permissions[deny] = PermissionEntry{deny, {}, {std::string(command)}};
    };
    for (std::string_view c : s.defaults) {
      add(c);
      m.default_set.members.push_back("allow-" + dashed(c));
    }
    // These get permissions but no place in the default set, so each needs a grant of its own, as
    // "set_title" has below.
    for (std::string_view c : s.others) add(c);
    catalogue.emplace(std::string(s.service), std::move(m));
  }
  // The order in which the "core" set names the built-in services' sets.
  core.default_set.members = {"core:path:default", "core:event:default", "core:window:default",
                              "core:webview:default", "core:app:default", "core:image:default",
                              "core:resources:default", "core:menu:default", "core:tray:default"};
  catalogue.emplace("core", std::move(core));
  return catalogue;
}

// Turns sets of permissions into grants by command. Names are looked up with at(), so a set naming
// an unknown service or permission throws while the table is built and does not silently leave a
// command out.
CommandGrantTable build_grant_table(const PermissionCatalogue& catalogue) {
  CommandGrantTable table;
  auto grant_permission = [&](const std::string& service, const std::string& permission) {
    const auto& manifest = catalogue.at(service);
    for (const std::string& command : manifest.permissions.at(permission).allowed_commands) {
      // Each command gets a list with a single grant, for a local origin and the label "main".
      // Granting the same command again replaces the list and does not lengthen it.
      table.allowed[command_key(service, command)] = {CommandGrant{OriginKind::Local, {}, {"main"}, {}, {}}};
    }
  };
  auto grant_default_set = [&](const std::string& service) {
    for (const std::string& member : catalogue.at(service).default_set.members) grant_permission(service, member);
  };
  for (const std::string& set : catalogue.at("core").default_set.members) {
    // Cuts the suffix to get back to the catalogue's key: "core:path:default" has 17 characters,
    // and without the 8 of ":default" it is "core:path". Each member of the core set must
    // therefore end in that suffix.
    grant_default_set(set.substr(0, set.size() - std::string_view(":default").size()));
  }
  grant_permission("core:window", "allow-set-title");
  for (std::string_view service : kGrantedPluginSets) grant_default_set(std::string(service));
  return table;
}

// The grants are derived from the catalogue, so it has to be filled first.
PermissionAuthority build_permission_authority() {
  PermissionAuthority authority;
  authority.catalogue = build_permission_catalogue();
  authority.grants = build_grant_table(authority.catalogue);
  return authority;
}

// Splits "plugin:window|set_title" into "window" and "set_title". A name without the prefix is no
// service call and gives nullopt; one without a bar gives the service with an empty command.
std::optional<ServiceCall> parse_service_call(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return ServiceCall{std::string(name), {}};
  std::string_view command = name.substr(bar + 1);
  // Anything from a second bar on is dropped: "plugin:a|b|c" gives the command "b". Without one,
  // find returns npos and the whole rest is kept.
  command = command.substr(0, command.find('|'));
  return ServiceCall{std::string(name.substr(0, bar)), std::string(command)};
}

// Matches the whole text, where "?" stands for one character and "*" for any run, even an empty
// one. It goes back to the latest star on a mismatch and needs no recursion. For "ma*n" and
// "main", the star first takes nothing, "i" fails against "n", the star then takes "i", and "n"
// matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one character more and tries the rest of the pattern again from
      // there. Since mark grows each time, the loop ends.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars were skipped as empty runs; any other pattern left over means the text was too
  // short.
  return p == pattern.size();
}

// An empty Status lets the call through. One matching grant is enough, and a command that has no
// entry gets the same refusal as one whose grants do not fit.
Status gate_service_command(const CommandGrantTable& table, std::string_view name, std::string_view window_label,
                            std::string_view webview_label, const CallOrigin& origin) {
  // This one command passes before the table is consulted, whatever its origin or labels.
  if (name == kChannelFetchCommand) return {};
  const auto refused = [&] { return fail(fmt::format("Command {} not allowed by ACL", name)); };
  // The lookup takes the full name exactly as called; patterns apply only to the labels and the
  // remote address.
  const auto it = table.allowed.find(std::string(name));
  if (it == table.allowed.end()) return refused();
  for (const CommandGrant& g : it->second) {
    // A grant counts only for its own kind of origin, and a remote one must also match the
    // caller's address.
    if (g.context != origin.kind) continue;
    if (g.context == OriginKind::Remote && !glob_match(g.remote_url_pattern, origin.url)) continue;
    // Either label is enough: a match on the web view or on the window admits the call. A grant
    // with both lists empty admits nobody.
    for (const std::string& w : g.webviews) {
      if (glob_match(w, webview_label)) return {};
    }
    for (const std::string& w : g.windows) {
      if (glob_match(w, window_label)) return {};
    }
  }
  return refused();
}

}  // namespace velna
