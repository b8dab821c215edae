#pragma once
// The shell's built-in configuration: constants compiled into the program and
// turned once, at start, into the AppContext that the window shell receives.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/embedded_assets.hpp"
#include "shell/permissions.hpp"
#include "records/json/codec.hpp"
#include "support/result.hpp"

namespace velna {

inline constexpr const char* kInterfaceScheme = "velna-app";
inline constexpr const char* kVelnaFileScheme = "velna-file";
inline constexpr const char* kAssetScheme = "asset";
inline constexpr const char* kDeepLinkScheme = "velna";
// The page of window "main": the interface's own origin.
inline constexpr const char* kInterfaceOrigin = "velna-app://localhost";

struct WindowSettings {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Velna";
  int width = 1400;
  int height = 900;
  int min_width = 1000;
  int min_height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool drag_drop = true;
  bool devtools = false;
};

struct AppIdentity {
  std::string product_name = "Velna";
  std::string version = "1.0.5";
  std::string identifier;
};

struct SecuritySettings {
  std::string csp;  // without the script hashes
  bool asset_protocol = true;
};

struct BuildSettings {
  std::string dev_url = "http://localhost:5173/";
  std::string frontend_dist = "../dist";
};

struct AppConfiguration {
  AppIdentity identity;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  std::vector<std::string> icons;
  json::Value services;  // service key to its settings object
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

struct PackageIdentity {
  std::string name = "Velna";
  SemanticVersion version{1, 0, 5};
  std::string maker = "Velna LLC";
  std::string description = "AI document collaboration";
  std::string package_name = "velna";
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel
};

struct AppContext {
  AppConfiguration config;
  PackageIdentity package;
  std::optional<RgbaImage> app_icon;
  RgbaImage default_window_icon;
  PermissionAuthority authority;
  const InterfaceAssets* assets = nullptr;
};

// The build's service settings (empty texts when the build set none).
struct ServiceEndpoints {
  std::string app_identifier;
  std::string signin_origin;
  std::string auth_backend_origin;  // "https://*.example.com"
  std::string updater_endpoint;
  std::string updater_pubkey;
};
ServiceEndpoints build_service_endpoints();

AppConfiguration build_app_configuration(const ServiceEndpoints& endpoints);

// The URL schemes the desktop hands to this program ("velna").
std::vector<std::string> deep_link_schemes(const AppConfiguration& config);

// The policy sent with the interface's pages: the configured text with the
// script hashes added to "script-src".
std::string content_security_policy(const AppConfiguration& config, const InterfaceAssets& assets);

// The 48 x 48 picture of the application icon.
RgbaImage default_window_icon();

AppContext build_app_context(const InterfaceAssets& assets);

// Builds the context on a thread with an 8 MiB stack and joins it. The error
// is the text of the fatal report.
Result<AppContext> build_app_context_on_thread(const InterfaceAssets& assets);

}  // namespace velna
