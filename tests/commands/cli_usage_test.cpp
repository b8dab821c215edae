// velna-cli's own flags: --help prints the usage, --list the command names
// that the dispatcher answers, --version the version, and no command at all
// is a usage error.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

using velna::testing::CliSession;
using velna::testing::run_cli;
using velna::testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CliUsage, HelpAndNoCommand) {
  TempDir home;
  const auto help = run_cli(home.str(), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: velna-cli [--root DIR] NAME [ARGS_JSON]", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--script"), std::string::npos);
  EXPECT_NE(help.out.find("--list"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  const auto none = run_cli(home.str(), {});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_EQ(none.err, help.out);
}

// --version and -v answer as command-line tools do; an option it does not
// have is a name no command has, answered before the project is opened and
// pointing at --help.
TEST(CliUsage, VersionAndUnknownOptions) {
  TempDir dir;
  const std::string home = dir.mkdir("home").string();
  for (const char* flag : {"--version", "-v"}) {
    const auto r = run_cli(home, {flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "velna-cli " VELNA_VERSION "\n") << flag;
    EXPECT_TRUE(r.err.empty()) << flag << ": " << r.err;
  }
  const std::string see_help = "velna-cli --help gives the usage, velna-cli --list the command names\n";
  const auto unknown = run_cli(home, {"--verbose"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.out.empty());
  EXPECT_EQ(unknown.err, "Command --verbose not found\n" + see_help);
  // Even with a root that does not exist: the name is checked first.
  const auto with_root = run_cli(home, {"--root", (dir / "gone").string(), "--versoin"});
  EXPECT_EQ(with_root.status, 1);
  EXPECT_EQ(with_root.err, "Command --versoin not found\n" + see_help);
}

TEST(CliUsage, ListNamesEveryCommandOnceAndNothingElse) {
  TempDir home;
  const auto r = run_cli(home.str(), {"--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto names = lines_of(r.out);
  ASSERT_FALSE(names.empty());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* known : {"get_app_version", "get_preferences", "list_files_tree", "search_project", "write_file"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), known), names.end()) << known;
  }
  // Every listed name reaches a command: none answers "Command ... not found".
  CliSession cli(home.str());
  for (const auto& name : names) {
    if (name.rfind("open_", 0) == 0 || name.rfind("reveal_", 0) == 0 || name.rfind("install_", 0) == 0) continue;
    const std::string reply = cli.call(name, "\"not an object\"");
    EXPECT_EQ(reply.find("Command " + name + " not found"), std::string::npos) << name << ": " << reply;
  }
  EXPECT_EQ(cli.error("no_such_command"), "Command no_such_command not found");
}

// --root DIR --script opens the project before the first request is read; a
// root that cannot be opened ends the run before any request is read.
TEST(CliUsage, RootOpensTheProjectForTheScript) {
  TempDir dir;
  const std::string home = dir.mkdir("home").string();
  const std::string project = dir.mkdir("project").string();
  dir.write("project/a.md", "# A\n");

  CliSession cli(home, {"--root", project});
  EXPECT_EQ(cli.ok("get_root_path"), velna::testing::json_string(project));
  EXPECT_NE(cli.ok("list_files").find("\"a.md\""), std::string::npos);
  EXPECT_EQ(cli.finish(), 0);

  const auto missing = run_cli(home, {"--root", (dir / "gone").string(), "--script"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Path does not exist\n");

  // Nothing may follow --script.
  const auto extra = run_cli(home, {"--root", project, "--script", "list_files"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_EQ(extra.err.rfind("usage: velna-cli", 0), 0u) << extra.err;
}

}  // namespace
}  // namespace velna
