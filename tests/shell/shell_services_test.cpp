// Page calls through the router: the gate, the toolkit-independent services
// and the hand-over of application commands to the dispatcher.
#include <gtest/gtest.h>

#include "shell/shell_services.hpp"

namespace velna {

// Each case sends a page call through the router and compares the reply as text. The router checks
// the caller first, then takes service commands from the table and passes application commands to
// the dispatcher. The fixture wires the context, the application handle and the services together
// by pointer before it fills the table, so a case can change them afterwards and the next call
// sees the change. Events sent to the page are collected in a list instead.
const InterfaceAssets& fixture_interface();

namespace {

class ShellServicesTest : public ::testing::Test {
 protected:
  std::unique_ptr<AppState> state = new_app_state();
  AppContext context = build_app_context(fixture_interface());
  AppHandle app;
  ShellServices services;
  ServiceTable table;
  std::vector<std::string> events;

  void SetUp() override {
    app.emit = [this](std::string_view e, std::string_view p) { events.push_back(std::string(e) + " " + std::string(p)); };
    services.context = &context;
    services.app = &app;
    add_portable_services(table, services);
  }

  // The reply callback writes to locals of this function, so the answer has to arrive before the
  // router returns.
  CommandReply call(std::string name, json::Value args = json::Value::object(),
                    PageCaller caller = PageCaller{"main", "main", {OriginKind::Local, {}}}) {
    // This start value stays in place if no reply comes, so the comparison shows "no reply"
    // instead of an empty success.
    CommandReply out{CommandReply::Kind::Error, "no reply"};
    int replies = 0;
    CommandInvoke inv;
    inv.name = std::move(name);
    inv.payload.value = std::move(args);
    inv.reply = [&](CommandReply r) {
      ++replies;
      out = std::move(r);
    };
    CommandHost host{*state, app};
    route_page_call(
        table, [&host](CommandInvoke& i) { return invoke_handler(host, i); }, caller, context.authority.grants, inv);
    // A command must answer exactly once; a second reply would overwrite the first unnoticed
    // without this count.
    EXPECT_EQ(replies, 1);
    return out;
  }

  // A successful body is JSON text, so strings keep their quotes. The prefix keeps an error from
  // passing for a success with the same words.
  static std::string text(const CommandReply& r) {
    return (r.kind == CommandReply::Kind::Error ? "error: " : "") + r.body;
  }
};

TEST_F(ShellServicesTest, ApplicationCommandsReachTheDispatcherFromMainOnly) {
  EXPECT_EQ(text(call("get_app_version")), "\"1.0.5\"");
  EXPECT_EQ(text(call("get_platform")), "\"linux\"");
  EXPECT_EQ(text(call("no_such_command")), "error: Command no_such_command not found");
  // The command exists and works from the main window, so this refusal comes from the check on the
  // caller, before the dispatcher is asked.
  EXPECT_EQ(text(call("get_app_version", {}, PageCaller{"main", "main", {OriginKind::Remote, "https://evil.example/"}})),
            "error: Command get_app_version not allowed by ACL");
  EXPECT_EQ(text(call("get_app_version", {}, PageCaller{"other", "other", {OriginKind::Local, {}}})),
            "error: Command get_app_version not allowed by ACL");
}

TEST_F(ShellServicesTest, ServiceCommandsPassTheGateFirst) {
  EXPECT_EQ(text(call("plugin:window|minimize")), "error: Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(text(call("plugin:log|log")), "error: Command plugin:log|log not allowed by ACL");
  // Granted but implemented by the window layer, which this table lacks.
  EXPECT_EQ(text(call("plugin:window|set_title", {{"value", "x"}})), "error: Command plugin:window|set_title not found");
  // The origin alone decides here: a local page may call the same command.
  EXPECT_EQ(text(call("plugin:path|join", {{"paths", {"a"}}}, PageCaller{"main", "main", {OriginKind::Remote, "https://x/"}})),
            "error: Command plugin:path|join not allowed by ACL");
  // "not found" instead of "not allowed" shows that this call passed the gate and failed only
  // because the table has no entry for it.
  EXPECT_EQ(text(call(std::string(kChannelFetchCommand))), "error: Command plugin:__VELNA_CHANNEL__|fetch not found");
}

TEST_F(ShellServicesTest, PathService) {
  struct Case {
    const char* name;
    json::Value args;
    const char* reply;
  };
  // Joining skips empty pieces, cancels "b/.." and drops the trailing slash: "a", "b/../c", "",
  // "d/" give "a/c/d". Resolving starts over at each absolute piece, so "/x", "y", "/z", "w" give
  // "/z/w". An extension is the part after the last dot only. A null reply marks the one row whose
  // result depends on the machine's temporary directory.
  const Case cases[] = {
      {"plugin:path|join", {{"paths", {"a", "b/../c", "", "d/"}}}, "\"a/c/d\""},
      {"plugin:path|join", {{"paths", {"/root", "x"}}}, "\"/root/x\""},
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, "\"/a/c\""},
      {"plugin:path|normalize", {{"path", ""}}, "\".\""},
      {"plugin:path|dirname", {{"path", "/a/b/c.txt"}}, "\"/a/b\""},
      {"plugin:path|dirname", {{"path", "/"}}, "error: Couldn't get the parent directory"},
      {"plugin:path|extname", {{"path", "/a/b/c.tar.gz"}}, "\"gz\""},
      {"plugin:path|extname", {{"path", "/a/b/README"}}, "error: Couldn't get the extension of the file"},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}}, "\"c.txt\""},
      {"plugin:path|basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "\"c\""},
      {"plugin:path|is_absolute", {{"path", "/a"}}, "true"},
      {"plugin:path|is_absolute", {{"path", "a"}}, "false"},
      {"plugin:path|resolve", {{"paths", {"/x", "y", "/z", "w"}}}, "\"/z/w\""},
      {"plugin:path|resolve_directory", {{"directory", "temp"}, {"path", "a/b"}}, nullptr},
      {"plugin:path|resolve_directory", {{"directory", "nowhere"}}, "error: The base directory nowhere is not available"},
      {"plugin:path|join", json::Value::object(),
       "error: invalid args `paths` for command `plugin:path|join`: command plugin:path|join missing required key paths"},
  };
  for (const Case& c : cases) {
    const std::string got = text(call(c.name, c.args));
    if (c.reply) {
      EXPECT_EQ(got, c.reply) << c.name << " " << c.args.dump();
    } else {
      // Only the end is fixed, with the closing quote of the JSON string; the directory in front
      // differs between machines.
      EXPECT_TRUE(got.ends_with("/a/b\"")) << got;
    }
  }
}

TEST_F(ShellServicesTest, AppEventDeepLinkUpdaterAndUnsupportedServices) {
  EXPECT_EQ(text(call("plugin:app|version")), "\"1.0.5\"");
  EXPECT_EQ(text(call("plugin:app|name")), "\"Velna\"");
  // Without a startup link the answer is null, not an empty array.
  EXPECT_EQ(text(call("plugin:deep-link|get_current")), "null");
  // The table is already filled at this point; the handler reads the list at each call, so the
  // change takes effect.
  services.startup_deep_links = {"velna://open/x"};
  EXPECT_EQ(text(call("plugin:deep-link|get_current")), "[\"velna://open/x\"]");
  // Listener ids count up from 1, and a second listener for the same event gets its own. The 1
  // holds because each case has a new fixture.
  EXPECT_EQ(text(call("plugin:event|listen", {{"event", "x"}})), "1");
  EXPECT_EQ(text(call("plugin:event|listen", {{"event", "x"}})), "2");
  EXPECT_EQ(text(call("plugin:event|emit", {{"event", "hello"}, {"payload", {{"a", 1}}}})), "null");
  EXPECT_EQ(events, std::vector<std::string>{"hello {\"a\":1}"});
  EXPECT_EQ(text(call("plugin:updater|check")), "error: Updates are not configured for this build");
  // These services are granted and have entries that answer with a plain reason, so the page gets
  // neither "not allowed" nor "not found".
  EXPECT_EQ(text(call("plugin:menu|new")), "error: Menus are not supported by this window shell");
  EXPECT_EQ(text(call("plugin:tray|set_title")), "error: Tray icons are not supported by this window shell");
  EXPECT_EQ(text(call("plugin:image|from_path")), "error: Images are not supported by this window shell");
}

TEST_F(ShellServicesTest, UpdaterWithAnEndpointStillDoesNotInstall) {
  // The configuration is replaced inside the context the services already point to, so the updater
  // sees the endpoint without being registered again.
  context.config = build_app_configuration(ServiceEndpoints{"app.velna.test", "", "", "https://updates.example/m.json", "k"});
  EXPECT_EQ(text(call("plugin:updater|download_and_install")),
            "error: Installing updates from within the application is not supported on Linux");
}

}  // namespace
}  // namespace velna
