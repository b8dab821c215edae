/*
 * Turns the settings compiled into the program into the AppContext for the window shell. The
 * service endpoints feed the configuration, including the base content security policy, and
 * build_app_context adds the drawn icon, the permission authority and a pointer to the interface
 * assets. build_app_context_on_thread does this on a thread with a larger stack and turns an
 * exception into an error result. The remaining functions read the finished configuration: one
 * adds the script hashes to the policy, the other lists the deep link schemes.
 */
#include "shell/app_config.hpp"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <exception>

#include "shell/build_settings.hpp"

namespace velna {

ServiceEndpoints build_service_endpoints() {
  return ServiceEndpoints{VELNA_APP_IDENTIFIER, VELNA_SIGNIN_ORIGIN, VELNA_AUTH_BACKEND_ORIGIN,
                          VELNA_UPDATER_ENDPOINT, VELNA_UPDATER_PUBKEY};
}

namespace {

std::string configured_csp(const ServiceEndpoints& e) {
  // connect-src is built apart and placed last in the policy, so optional origins can simply be
  // appended to it.
  std::string connect = "connect-src 'self' ipc: ";
  connect += kInterfaceScheme;
  connect += ": velna-file: http://velna-file.localhost https://velna-file.localhost";
  // The sign-in service and its hosted back end, when the build names them.
  if (!e.signin_origin.empty()) connect += " " + e.signin_origin;
  if (!e.auth_backend_origin.empty()) connect += " " + e.auth_backend_origin;
  return "default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: https: asset: http://asset.localhost velna-file: http://velna-file.localhost; "
         "font-src 'self'; " +
         connect;
}

}  // namespace

AppConfiguration build_app_configuration(const ServiceEndpoints& e) {
  AppConfiguration c;
  c.identity.identifier = e.app_identifier;
  c.windows.push_back(WindowSettings{});
  c.security.csp = configured_csp(e);
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.services = json::Value::object();
  // deep_link_schemes reads this same path, so the two must change together.
  c.services["deep-link"] = {{"desktop", {{"schemes", json::Value::array({kDeepLinkScheme})}}}};
  json::Value endpoints = json::Value::array();
  // Without an endpoint the list stays empty rather than holding an empty address.
  if (!e.updater_endpoint.empty()) endpoints.push_back(e.updater_endpoint);
  c.services["updater"] = {{"endpoints", endpoints}, {"pubkey", e.updater_pubkey}};
  return c;
}

std::string content_security_policy(const AppConfiguration& config, const InterfaceAssets& assets) {
  std::string hashes;
  for (std::string_view h : assets.script_hashes) {
    hashes += ' ';
    hashes += h;
  }
  std::string csp = config.security.csp;
  // Must match the text in configured_csp exactly; otherwise nothing is found and the policy goes
  // out without hashes. The hashes land before the semicolon, so they belong to script-src. They
  // are inserted as they are, so each entry must carry the quotes that the policy syntax asks for.
  const std::string directive = "script-src 'self' blob:";
  const auto at = csp.find(directive);
  if (at != std::string::npos) csp.insert(at + directive.size(), hashes);
  return csp;
}

RgbaImage default_window_icon() {
  // A rounded indigo square with a white "V", drawn with soft edges.
  RgbaImage img{48, 48, std::vector<std::uint8_t>(48 * 48 * 4)};
  auto clamp01 = [](double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); };
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Distance beyond an inner square that reaches 14 from the centre; measured with hypot, it
      // rounds the corners. Coverage is full up to 7.5 and zero from 8.5, so a middle row is
      // opaque from column 2 (distance 7.5) to column 45.
      const double dx = std::fmax(std::fabs(px - 24) - 14, 0), dy = std::fmax(std::fabs(py - 24) - 14, 0);
      const double square = clamp01(8.5 - std::hypot(dx, dy));
      // Distance to the two strokes of the V: (14,13)-(24,36) and (34,13)-(24,36).
      auto seg = [&](double ax, double ay, double bx, double by) {
        const double vx = bx - ax, vy = by - ay;
        // t is the nearest point's place along the stroke; clamping it to 0..1 gives the strokes
        // round ends.
        const double t = clamp01(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy));
        return std::hypot(px - (ax + t * vx), py - (ay + t * vy));
      };
      const double d = std::fmin(seg(14, 13, 24, 36), seg(34, 13, 24, 36));
      // Full white up to 2.2 from a stroke and none from 3.2. At 2.7 ink is 0.5, and red is 74 +
      // 90.5, stored as 164.
      const double ink = clamp01(3.2 - d);
      const double r = 74 + (255 - 74) * ink, g = 91 + (255 - 91) * ink, b = 212 + (255 - 212) * ink;
      std::uint8_t* p = &img.rgba[static_cast<size_t>((y * 48 + x) * 4)];
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      // Only alpha carries the square's coverage; the colours are not multiplied by it.
      p[3] = static_cast<std::uint8_t>(255 * square);
    }
  }
  return img;
}

AppContext build_app_context(const InterfaceAssets& assets) {
  AppContext ctx;
  ctx.config = build_app_configuration(build_service_endpoints());
  ctx.default_window_icon = default_window_icon();
  ctx.authority = build_permission_authority();
  // Only the address is kept, so the assets must outlive the context.
  ctx.assets = &assets;
  return ctx;
}

namespace {

// Shared by the caller and the thread. It lives on the caller's stack, so the join must come
// before the caller returns or reads it.
struct ContextJob {
  const InterfaceAssets* assets;
  std::optional<AppContext> context;
  std::string error;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a thread's start function would end the process, so its text is handed
  // back through the job.
  try {
    job->context = build_app_context(*job->assets);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_app_context_on_thread(const InterfaceAssets& assets) {
  constexpr size_t kStack = 8 * 1024 * 1024;
  ContextJob job{&assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code and does not set errno, so rc goes to strerror.
  if (rc != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Linux allows 15 characters and the terminator for a thread name, and this one uses them all.
  pthread_setname_np(thread, "gen-app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    return fail("creating the generated application context failed" +
                (job.error.empty() ? std::string() : ": " + job.error));
  }
  return std::move(*job.context);
}

std::vector<std::string> deep_link_schemes(const AppConfiguration& config) {
  std::vector<std::string> schemes;
  for (const auto& s : config.services["deep-link"]["desktop"]["schemes"]) schemes.push_back(s.get<std::string>());
  return schemes;
}

}  // namespace velna
