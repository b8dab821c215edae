// Which service commands the page may call: the catalogue, the grant table
// derived from it and the gate's decisions.
#include <gtest/gtest.h>

#include "shell/permissions.hpp"

namespace velna {
namespace {

// The authority is built afresh for each case and has two halves: a catalogue of what each service
// offers, and the grants, keyed by full command name. The gate decides from the grants, the
// caller's window label and its origin. The first cases pin the size and shape of both halves, so
// a change in the catalogue shows up as a changed count; the later ones ask the gate itself. The
// helper calls as a local page in window "main" unless told otherwise.
class PermissionsTest : public ::testing::Test {
 protected:
  PermissionAuthority authority = build_permission_authority();

  Status call(std::string_view name, std::string_view window = "main",
              CallOrigin origin = CallOrigin{OriginKind::Local, {}}) {
    return gate_service_command(authority.grants, name, window, window, origin);
  }
};

TEST_F(PermissionsTest, CatalogueHoldsEveryServiceWithAllowAndDenyPerCommand) {
  const auto& cat = authority.catalogue;
  ASSERT_EQ(cat.size(), 16u);
  size_t permissions = 0;
  for (const auto& [service, manifest] : cat) {
    permissions += manifest.permissions.size();
    EXPECT_EQ(manifest.default_set.identifier, "default") << service;
  }
  EXPECT_EQ(permissions, 352u);
  // "core" has no permissions of its own; its default set refers to the default sets of other
  // services.
  EXPECT_TRUE(cat.at("core").permissions.empty());
  EXPECT_EQ(cat.at("core").default_set.members.front(), "core:path:default");
  EXPECT_EQ(cat.at("core:window").permissions.size(), 152u);
  EXPECT_EQ(cat.at("core:window").default_set.members.size(), 26u);
  // A deny permission names its command in the denied list only and leaves the allowed list empty.
  const PermissionEntry& deny = cat.at("core:window").permissions.at("deny-set-title");
  EXPECT_TRUE(deny.allowed_commands.empty());
  EXPECT_EQ(deny.denied_commands, std::vector<std::string>{"set_title"});
  EXPECT_EQ(cat.at("log").permissions.count("allow-log"), 1u);
}

TEST_F(PermissionsTest, GrantTableHoldsExactly102LocalGrantsForMain) {
  const auto& allowed = authority.grants.allowed;
  ASSERT_EQ(allowed.size(), 102u);
  // Nothing is denied outright, so the refusals below come from a missing grant, not from a deny
  // rule.
  EXPECT_TRUE(authority.grants.denied.empty());
  EXPECT_FALSE(authority.grants.app_commands_gated);
  for (const auto& [key, grants] : allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].context, OriginKind::Local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    // The webview list stays empty: the grant is tied to the window label alone.
    EXPECT_TRUE(grants[0].webviews.empty());
  }
  size_t window_keys = 0;
  // The comparison yields a bool, which adds 0 or 1.
  for (const auto& [key, grants] : allowed) window_keys += key.starts_with("plugin:window|");
  EXPECT_EQ(window_keys, 27u);
}

TEST_F(PermissionsTest, GateDecisions) {
  struct Case {
    std::string name;
    bool admitted;
  };
  // The last three rows are about form. Keys use the service name without "core:", so the long
  // form matches nothing, and a name without a command has no key. "plugin:window|set_title|extra"
  // is refused even though the parser reads "set_title" from it, so a suffix cannot borrow the
  // grant of the shorter name.
  const Case cases[] = {
      {"plugin:window|set_title", true},
      {"plugin:tray|set_title", true},
      {"plugin:window|title", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:process|restart", true},
      {"plugin:deep-link|get_current", true},
      {"plugin:dialog|open", true},
      {"plugin:app|shell_version", true},
      {"plugin:path|join", true},
      {"plugin:window|minimize", false},
      {"plugin:window|maximize", false},
      {"plugin:window|close", false},
      {"plugin:window|set_focus", false},
      {"plugin:window|start_dragging", false},
      {"plugin:window|create", false},
      {"plugin:webview|create_webview", false},
      {"plugin:webview|create_webview_window", false},
      {"plugin:log|log", false},
      {"plugin:deep-link|register", false},
      {"plugin:deep-link|unregister", false},
      {"plugin:deep-link|is_registered", false},
      {"plugin:core:window|set_title", false},
      {"plugin:window", false},
      {"plugin:window|set_title|extra", false},
  };
  for (const Case& c : cases) {
    const Status s = call(c.name);
    EXPECT_EQ(s.ok(), c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_EQ(s.error(), "Command " + c.name + " not allowed by ACL");
    }
  }
}

TEST_F(PermissionsTest, OnlyWindowMainAndLocalPagesAreAdmitted) {
  // Labels must match whole and with their case: a longer, shorter or empty one gets nothing.
  for (const char* label : {"main2", "Main", "MAIN", "mai", "", "other"}) {
    EXPECT_FALSE(call("plugin:window|set_title", label).ok()) << label;
  }
  // The grants are for local pages, so even a granted command in the right window fails from a
  // remote origin.
  const CallOrigin remote{OriginKind::Remote, "https://example.com/"};
  EXPECT_FALSE(call("plugin:window|set_title", "main", remote).ok());
  EXPECT_FALSE(call("plugin:window|minimize", "main", remote).ok());
  // The bridge's channel fetch passes without a lookup.
  EXPECT_TRUE(call(kChannelFetchCommand, "other", remote).ok());
  EXPECT_EQ(kChannelFetchCommand.size(), 30u);
}

// '*' matches any run of characters, also an empty one, and '?' exactly one, which is why "m?in"
// fails on "mn". The pattern must cover the whole text: in "axxbyyc" the stars take "xx" and "yy",
// while "axxbyy" has no "c" left for the end.
TEST(GlobMatch, Patterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("main*", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_FALSE(glob_match("m?in", "mn"));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
}

TEST(ServiceCall, Parsing) {
  auto c = parse_service_call("plugin:deep-link|get_current");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->service, "deep-link");
  EXPECT_EQ(c->command, "get_current");
  auto extra = parse_service_call("plugin:window|set_title|x");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->command, "set_title");
  // A name without the "plugin:" prefix is not a service call and gives no value; application
  // commands look like this.
  EXPECT_FALSE(parse_service_call("get_app_version"));
  // Building a key drops the leading "core:", so catalogue names and the names a page sends meet
  // in the same key.
  EXPECT_EQ(command_key("core:window", "set_title"), "plugin:window|set_title");
  EXPECT_EQ(command_key("dialog", "open"), "plugin:dialog|open");
}

}  // namespace
}  // namespace velna
