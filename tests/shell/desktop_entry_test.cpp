// Registration of the deep-link scheme with the desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "shell/desktop_entry.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

using testing::TempDir;

// These cases build up the registration in layers: quoting one program path, composing the text of
// the entry, then writing the entry and making it the handler. The last step runs an external tool
// found through PATH, so the fixture points PATH at a directory of its own and puts the old value
// back afterwards. The written file is compared with the output of the text function, which ties
// the layers together.
TEST(DesktopEntry, ExecQuoting) {
  EXPECT_EQ(desktop_exec_quote("/usr/bin/velna"), "\"/usr/bin/velna\"");
  EXPECT_EQ(desktop_exec_quote("/opt/my app/velna"), "\"/opt/my app/velna\"");
  // The value is unescaped twice, first as a desktop-file string and then as a quoted argument. So
  // a quote, dollar or backtick gets two backslashes in front, and one backslash becomes four. A
  // percent sign is doubled because a single one starts a field code such as %u.
  EXPECT_EQ(desktop_exec_quote("/a\"b$c`d\\e%f"), "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"");
}

TEST(DesktopEntry, Text) {
  EXPECT_EQ(desktop_entry_text("Velna", "/opt/velna/velna", {"velna"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velna\n"
            "Exec=\"/opt/velna/velna\" %u\n"
            "Terminal=false\n"
            "Categories=Office;\n"
            "MimeType=x-scheme-handler/velna;\n");
  // The optional last argument adds the Icon line; without it the line is left out rather than
  // written empty.
  EXPECT_EQ(desktop_entry_text("Velna", "velna", {"velna"}, "app.velna.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velna\n"
            "Exec=\"velna\" %u\n"
            "Icon=app.velna.desktop\n"
            "Terminal=false\n"
            "Categories=Office;\n"
            "MimeType=x-scheme-handler/velna;\n");
  // The suffix is appended even when the identifier already ends in ".desktop".
  EXPECT_EQ(desktop_entry_name("app.velna.desktop"), "app.velna.desktop.desktop");
}

// Runs with PATH pointing at a stand-in xdg-mime that records its arguments.
class RegisterTest : public ::testing::Test {
 protected:
  TempDir dir;
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  // PATH holds nothing but this directory afterwards, so an installed xdg-mime cannot be picked
  // up. The script body should therefore keep to shell built-ins such as echo and exit. Without
  // the execute bits the tool could not be started.
  void install_xdg_mime(std::string_view body) {
    const auto tool = dir.write("bin/xdg-mime", "#!/bin/sh\n" + std::string(body));
    chmod(tool.c_str(), 0755);
    setenv("PATH", (dir / "bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }
};

TEST_F(RegisterTest, WritesEntryAndMakesItTheHandler) {
  install_xdg_mime("echo \"$@\" > \"" + (dir / "args").string() + "\"\n");
  const Status s = register_deep_link_schemes(dir / "apps", "app.velna.test", "Velna", "/opt/velna/velna", {"velna"});
  ASSERT_TRUE(s.ok()) << s.error();
  // The identifier serves twice: as the file name with its suffix, and unchanged as the icon name.
  EXPECT_EQ(testing::read_file(dir / "apps/app.velna.test.desktop"),
            desktop_entry_text("Velna", "/opt/velna/velna", {"velna"}, "app.velna.test"));
  EXPECT_EQ(testing::read_file(dir / "args"), "default app.velna.test.desktop x-scheme-handler/velna\n");
}

TEST_F(RegisterTest, FailuresAreReported) {
  // The exit code makes the registration fail, and the tool's stderr has to turn up in the message
  // beside the scheme's name.
  install_xdg_mime("echo 'no default set' >&2\nexit 3\n");
  const Status failed = register_deep_link_schemes(dir / "apps", "app.velna.test", "Velna", "/x/velna", {"velna"});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("xdg-mime failed for velna"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("no default set"), std::string::npos) << failed.error();

  // No xdg-mime can be found here, so the tool cannot even be started.
  setenv("PATH", (dir / "empty").c_str(), 1);
  EXPECT_FALSE(register_deep_link_schemes(dir / "apps", "app.velna.test", "Velna", "/x/velna", {"velna"}).ok());
  EXPECT_FALSE(register_deep_link_schemes(dir / "apps", "app.velna.test", "Velna", "", {"velna"}).ok());
}

}  // namespace
}  // namespace velna
