#pragma once
// The window shell's service commands ("plugin:path|join") that need no GUI
// toolkit, and the router that puts every page call through the permission
// gate first. The GUI layer adds the services that need the window.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "shell/app_config.hpp"

namespace velna {

// Compact JSON text of a value; invalid UTF-8 in strings is replaced, never
// thrown.
std::string json_dump(const json::Value& value);

struct ShellServices {
  const AppContext* context = nullptr;
  AppHandle* app = nullptr;
  // The deep-link URLs of the first start, for "plugin:deep-link|get_current".
  std::vector<std::string> startup_deep_links;
  std::uint64_t next_listener_id = 1;
};

using ServiceFn = std::function<void(CommandInvoke&)>;
// Command key ("plugin:window|title") to its implementation.
using ServiceTable = std::map<std::string, ServiceFn, std::less<>>;

// Adds the toolkit-independent services (app, event, path, resources,
// deep-link, updater) and the answers of those this shell cannot honour
// (image, menu, tray, drag).
void add_portable_services(ServiceTable& table, ShellServices& services);

// Where a page call comes from.
struct PageCaller {
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
};

// Routes one call of the page: a service command passes the gate and goes
// to its service ("Command {} not found" when the service has no such
// command); an application command goes to the dispatcher, but only from the
// application's own page in window "main". Always answers through the invoke.
// Hands an application command to the dispatcher; false when unknown.
using AppDispatch = std::function<bool(CommandInvoke&)>;

void route_page_call(const ServiceTable& services, const AppDispatch& dispatch, const PageCaller& caller,
                     const CommandGrantTable& grants, CommandInvoke& invoke);

}  // namespace velna
