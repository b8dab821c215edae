// Handing the connector extension to the assistant's desktop application and
// showing it in the file manager, end to end through velna-cli. The desktop
// is a temp one: its own MIME database, default applications, PATH and home,
// with small scripts standing in for the programs that get started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr char kNotFoundTail[] = ". Make sure velna.mcpb was built before the desktop app.";

class ExtensionInstall : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = dir.mkdir("home");
  fs::path resources = dir.mkdir("resources");
  fs::path bin = dir.mkdir("bin");
  fs::path bundle = resources / "velna.mcpb";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  void set_env(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name, value.c_str(), 1);
  }

  void SetUp() override {
    set_env("VELNA_RESOURCE_DIR", resources.string());
    set_env("PATH", bin.string());
    set_env("XDG_DATA_HOME", dir.mkdir("xdg-data").string());
    set_env("XDG_DATA_DIRS", dir.mkdir("xdg-data-dirs").string());
    set_env("XDG_CONFIG_HOME", dir.mkdir("xdg-config").string());
    set_env("XDG_CONFIG_DIRS", dir.mkdir("xdg-config-dirs").string());
    set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  }
  void TearDown() override {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

  // A program that writes its argument count and arguments to `<itself>.args`.
  fs::path fake_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // Only shell built-ins: PATH holds nothing else.
    testing::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // What the program was started with, once it has run ("" when it never did
  // within a generous wait: the start is detached).
  static std::string args_of(const fs::path& program) {
    const fs::path file = program.string() + ".args";
    std::string text;
    for (int i = 0; i < 500 && (text = testing::read_file(file)).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  // Registers a desktop entry as the default application of `mime_type`,
  // and (when given) a file-name glob for that type.
  void register_default(const std::string& id, const fs::path& program, const std::string& mime_type,
                        const std::string& field_code, const std::string& glob = "") {
    dir.write("xdg-data/applications/" + id,
              "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + program.string() + " " + field_code +
                  "\nMimeType=" + mime_type + ";\n");
    dir.write("xdg-config/mimeapps.list", "[Default Applications]\n" + mime_type + "=" + id + "\n");
    if (!glob.empty()) dir.write("xdg-data/mime/globs2", "50:" + mime_type + ":" + glob + "\n");
  }

  std::string call_error(const char* command) {
    testing::CliSession cli(home.string());
    std::string e = cli.error(command);
    cli.finish();
    return e;
  }
};

TEST_F(ExtensionInstall, WithoutTheBundleNothingIsSearchedOrStarted) {
  const fs::path assistant = fake_program(bin / "claude-desktop");
  const std::string expected = "Extension file not found at: " + bundle.string() + kNotFoundTail;
  EXPECT_EQ(call_error("install_extension"), expected);
  EXPECT_EQ(call_error("reveal_extension"), expected);
  EXPECT_FALSE(fs::exists(assistant.string() + ".args"));
}

// The interface offers the install only when the build carries the file.
TEST_F(ExtensionInstall, TellsWhetherTheBundleIsThere) {
  auto present = [&] {
    testing::CliSession cli(home.string());
    std::string reply = cli.ok("has_extension_file");
    cli.finish();
    return reply;
  };
  EXPECT_EQ(present(), "false");
  testing::write_file(bundle, "PK");
  EXPECT_EQ(present(), "true");
}

TEST_F(ExtensionInstall, OnlyRegularExecutableCandidatesCount) {
  testing::write_file(bundle, "PK");
  // Not the assistant's application: a command-line tool's name, a file that
  // may not be run, and a folder.
  fake_program(bin / "claude");
  testing::write_file(bin / "claude-desktop", "#!/bin/sh\n");
  fs::permissions(bin / "claude-desktop", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(home / ".local" / "bin" / "claude-desktop");
  EXPECT_EQ(call_error("install_extension"), "claude_not_installed");
  EXPECT_FALSE(fs::exists(bin / "claude.args"));
}

TEST_F(ExtensionInstall, StartsTheProgramFoundWithTheBundleAsItsOneArgument) {
  testing::write_file(bundle, "PK");
  const fs::path on_path = fake_program(bin / "claude-desktop");
  const fs::path in_home = fake_program(home / ".local" / "bin" / "claude-desktop");
  {
    testing::CliSession cli(home.string());
    EXPECT_EQ(cli.ok("install_extension"), "null");
    EXPECT_EQ(args_of(on_path), "1\n" + bundle.string() + "\n");
    EXPECT_FALSE(fs::exists(in_home.string() + ".args"));

    fs::remove(on_path);
    EXPECT_EQ(cli.ok("install_extension"), "null");
    EXPECT_EQ(args_of(in_home), "1\n" + bundle.string() + "\n");
    EXPECT_EQ(cli.finish(), 0);
  }
}

TEST_F(ExtensionInstall, PrefersTheDefaultApplicationOfTheBundlesType) {
  testing::write_file(bundle, "PK");
  const fs::path on_path = fake_program(bin / "claude-desktop");
  const fs::path registered = fake_program(dir / "apps" / "assistant");
  register_default("velna-test-assistant.desktop", registered, "application/x-velna-test-bundle", "%f", "*.mcpb");
  testing::CliSession cli(home.string());
  EXPECT_EQ(cli.ok("install_extension"), "null");
  EXPECT_EQ(args_of(registered), "1\n" + bundle.string() + "\n");
  EXPECT_FALSE(fs::exists(on_path.string() + ".args"));
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(ExtensionInstall, ARegisteredApplicationWhoseProgramIsGoneIsSkipped) {
  testing::write_file(bundle, "PK");
  const fs::path on_path = fake_program(bin / "claude-desktop");
  register_default("velna-test-assistant.desktop", dir / "apps" / "missing", "application/x-velna-test-bundle", "%f",
                   "*.mcpb");
  testing::CliSession cli(home.string());
  EXPECT_EQ(cli.ok("install_extension"), "null");
  EXPECT_EQ(args_of(on_path), "1\n" + bundle.string() + "\n");
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(ExtensionInstall, RevealOpensTheFolderWithoutAFileManagerService) {
  testing::write_file(bundle, "PK");
  const fs::path file_manager = fake_program(dir / "apps" / "files");
  register_default("velna-test-files.desktop", file_manager, "inode/directory", "%U");
  testing::CliSession cli(home.string());
  EXPECT_EQ(cli.ok("reveal_extension"), "null");
  EXPECT_EQ(args_of(file_manager), "1\n" + resources.string() + "\n");
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
