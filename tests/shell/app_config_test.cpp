// The built-in configuration and the application context built from it.
#include <gtest/gtest.h>

#include "shell/app_config.hpp"

namespace velna {

// Builds the application's configuration from a set of service endpoints, and its context from the
// fixture's interface assets, and compares both with exact text and numbers. The fixture's
// function is declared outside the unnamed namespace so that it keeps external linkage. The policy
// tests go from the configuration alone to the policy joined with the assets' script hashes, while
// the context test takes the same assets by reference.
const InterfaceAssets& fixture_interface();

namespace {

TEST(AppConfig, SecurityPolicyWithoutSignInService) {
  // With both sign-in origins empty, connect-src must end right after the last velna-file entry,
  // with no space or semicolon left over.
  const AppConfiguration c = build_app_configuration(ServiceEndpoints{"app.velna.test", "", "", "", ""});
  EXPECT_EQ(c.security.csp,
            "default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https: asset: http://asset.localhost velna-file: http://velna-file.localhost; "
            "font-src 'self'; connect-src 'self' ipc: velna-app: velna-file: http://velna-file.localhost "
            "https://velna-file.localhost");
}

TEST(AppConfig, SignInOriginsCloseConnectSrcAndHashesJoinScriptSrc) {
  const AppConfiguration c = build_app_configuration(
      ServiceEndpoints{"app.velna.test", "https://signin.example.com", "https://*.auth.example.com", "", ""});
  // The hashes belong to the interface assets, so they join the policy here and are absent from
  // c.security.csp. The expected text has exactly two, in the order of script_hashes.
  const std::string csp = content_security_policy(c, fixture_interface());
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self' blob: 'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY=' " +
                std::string(fixture_interface().script_hashes[1]) +
                "; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data: https: asset: http://asset.localhost velna-file: http://velna-file.localhost; "
                "font-src 'self'; connect-src 'self' ipc: velna-app: velna-file: http://velna-file.localhost "
                "https://velna-file.localhost https://signin.example.com https://*.auth.example.com");
}

TEST(AppConfig, WindowIdentityAndServiceSettings) {
  const AppConfiguration c = build_app_configuration(ServiceEndpoints{"app.velna.test", "", "", "", ""});
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Velna");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1400, 900));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(1000, 600));
  EXPECT_FALSE(w.devtools);
  EXPECT_EQ(c.identity.product_name, "Velna");
  EXPECT_EQ(c.identity.version, "1.0.5");
  EXPECT_EQ(c.identity.identifier, "app.velna.test");
  // The dump is compared as text, so member order counts. Empty endpoint fields still leave an
  // "updater" member, whose endpoints are an empty list and not a list with an empty string.
  EXPECT_EQ(c.services.dump(), R"({"deep-link":{"desktop":{"schemes":["velna"]}},"updater":{"endpoints":[],"pubkey":""}})");
  EXPECT_EQ(c.icons.size(), 5u);
}

TEST(AppConfig, ContextBuiltOnItsOwnThread) {
  auto ctx = build_app_context_on_thread(fixture_interface());
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  // The addresses are compared: the context points to the caller's assets, which must therefore
  // outlive it.
  EXPECT_EQ(ctx->assets, &fixture_interface());
  EXPECT_EQ(ctx->package.name, "Velna");
  EXPECT_EQ(ctx->package.maker, "Velna LLC");
  EXPECT_EQ(ctx->package.version.patch, 5u);
  EXPECT_FALSE(ctx->app_icon);
  EXPECT_EQ(ctx->default_window_icon.width, 48);
  // 48 x 48 pixels of four bytes make 9216. Alpha is the fourth byte of a pixel, so the middle one
  // is at (24 x 48 + 24) x 4 + 3 = 4707 and the top left one at 3.
  EXPECT_EQ(ctx->default_window_icon.rgba.size(), 9216u);
  // The count is exact, so adding or removing a grant means changing this number too.
  EXPECT_EQ(ctx->authority.grants.allowed.size(), 102u);
  // The icon is opaque in its middle and transparent in its corners.
  EXPECT_EQ(ctx->default_window_icon.rgba[(24 * 48 + 24) * 4 + 3], 255);
  EXPECT_EQ(ctx->default_window_icon.rgba[3], 0);
}

}  // namespace
}  // namespace velna
