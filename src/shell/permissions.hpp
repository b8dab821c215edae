#pragma once
// Which of the window shell's service commands ("plugin:window|set_title")
// the page may call. The catalogue lists every permission of every service;
// the grant table, derived from the default sets, admits exactly the granted
// commands from window "main" and from the application's own page.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace velna {

struct PermissionEntry {
  std::string identifier;  // "allow-set-title"
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
};

struct PermissionGroup {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> members;  // short forms, or full forms in "core"
};

struct PermissionManifest {
  PermissionGroup default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> sets;
};

// Service identifier ("core:window", "dialog") to its manifest.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

enum class OriginKind { Local, Remote };

struct CallOrigin {
  OriginKind kind = OriginKind::Local;
  std::string url;  // the calling page's URL (remote calls)
};

struct CommandGrant {
  OriginKind context = OriginKind::Local;
  std::string remote_url_pattern;         // for remote grants
  std::vector<std::string> windows;       // glob patterns over window labels
  std::vector<std::string> webviews;      // glob patterns over web-view labels
  std::optional<int> scope_id;
};

struct CommandGrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // by command key
  std::map<std::string, std::vector<CommandGrant>> denied;
  bool app_commands_gated = false;
};

struct PermissionAuthority {
  PermissionCatalogue catalogue;
  CommandGrantTable grants;
};

// The channel-fetch command of the bridge, which passes the gate unchecked.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__VELNA_CHANNEL__|fetch";

PermissionCatalogue build_permission_catalogue();
CommandGrantTable build_grant_table(const PermissionCatalogue& catalogue);
PermissionAuthority build_permission_authority();

// "plugin:" + service without "core:" + "|" + command.
std::string command_key(std::string_view service, std::string_view command);

// A service command split at "plugin:" and "|": service name and command
// name. None for a name that is not a service command.
struct ServiceCall {
  std::string service;  // "window", "deep-link"
  std::string command;  // "set_title"
};
std::optional<ServiceCall> parse_service_call(std::string_view name);

// Glob match over labels: "*" any run, "?" one character, else literal.
bool glob_match(std::string_view pattern, std::string_view text);

// Decides a service command called by a page. Admitted: nothing; refused:
// "Command {} not allowed by ACL" with the name as called.
Status gate_service_command(const CommandGrantTable& table, std::string_view name, std::string_view window_label,
                            std::string_view webview_label, const CallOrigin& origin);

}  // namespace velna
