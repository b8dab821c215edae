// Installing the build into a temp prefix and running what was installed,
// and building the Debian package from the same rules.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command line of the test's own making; its standard output.
Outcome run(const std::string& command) {
  Outcome r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// Installs the whole build under `prefix`; the exit status.
int install_into(const fs::path& prefix) {
  return run(std::string(VELNA_CMAKE_COMMAND) + " --install " + quoted(VELNA_BINARY_DIR) + " --prefix " +
             quoted(prefix) + " >/dev/null")
      .status;
}

bool built(const char* program) { return fs::exists(fs::path(VELNA_BINARY_DIR) / program); }

TEST(InstalledTree, RunsFromItsPrefixWithItsOwnResources) {
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  ASSERT_EQ(install_into(prefix), 0);

  EXPECT_TRUE(fs::exists(prefix / "bin" / "velna-cli"));
  if (built("velna")) {
    EXPECT_TRUE(fs::exists(prefix / "bin" / "velna"));
  }
  if (built("velna-extract")) {
    EXPECT_TRUE(fs::exists(prefix / "libexec" / "velna" / "velna-extract"));
  }
  for (const char* size : {"16x16", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor" / size / "apps/app.velna.desktop.png")) << size;
  }
  EXPECT_TRUE(fs::is_directory(prefix / "share/velna/models"));

  // The desktop entry: valid, and the handler of velna:// links.
  const fs::path entry = prefix / "share/applications/app.velna.desktop.desktop";
  ASSERT_TRUE(fs::exists(entry));
  const Outcome valid = run("desktop-file-validate " + quoted(entry) + " 2>&1");
  EXPECT_EQ(valid.status, 0) << valid.out;
  EXPECT_EQ(valid.out, "");
  EXPECT_NE(testing::read_file(entry).find("MimeType=x-scheme-handler/velna;\n"), std::string::npos);

  // The installed velna-cli finds the installed resources on its own, even
  // when the source tree's are gone from view.
  const fs::path home = dir.mkdir("home");
  const fs::path project = dir.mkdir("project");
  const std::string cli = "env -u VELNA_RESOURCE_DIR HOME=" + quoted(home) + " " + quoted(prefix / "bin/velna-cli");
  EXPECT_EQ(run(cli + " get_app_version").out, "\"1.0.5\"\n");
  const std::pair<const char*, const char*> texts[] = {
      {"get_eula_text", "legal/EULA.md"},
      {"get_license_text", "LICENSE.md"},
      {"get_privacy_policy_text", "legal/Privacy_Policy.md"},
      {"get_whats_new", "WHATSNEW.md"},
  };
  for (const auto& [command, file] : texts) {
    const std::string expected = json_string(testing::read_file(prefix / "share/velna" / file));
    EXPECT_EQ(run(cli + " " + command).out, expected + "\n") << command;
    EXPECT_EQ(expected, json_string(testing::read_file(fs::path(VELNA_SOURCE_DIR) / "resources" / file)));
  }
  const Outcome ext = run(cli + " install_extension 2>&1");
  EXPECT_EQ(ext.status, 1);
  EXPECT_EQ(ext.out, "Extension file not found at: " + (prefix / "share/velna/velna.mcpb").string() +
                         ". Make sure velna.mcpb was built before the desktop app.\n");
  const Outcome listed = run(cli + " --root " + quoted(project) + " list_files 2>&1");
  EXPECT_EQ(listed.status, 0) << listed.out;
}

// An installed program looks only in its own tree: with its resources and
// its helper gone it fails, naming the places of that tree, and never falls
// back to the folders of the machine it was built on.
TEST(InstalledTree, LooksOnlyInItsOwnTree) {
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  ASSERT_EQ(install_into(prefix), 0);
  fs::remove_all(prefix / "share" / "velna");
  fs::remove_all(prefix / "libexec");
  const fs::path home = dir.mkdir("home");
  const fs::path project = dir.mkdir("project");
  testing::write_file(project / "a.docx", "not read: the helper is missing");
  const std::string cli = "env -u VELNA_RESOURCE_DIR HOME=" + quoted(home) + " " + quoted(prefix / "bin/velna-cli");

  const Outcome eula = run(cli + " get_eula_text 2>&1");
  EXPECT_EQ(eula.status, 1);
  EXPECT_EQ(eula.out.rfind("Failed to read EULA file: ", 0), 0u) << eula.out;
  const Outcome ext = run(cli + " install_extension 2>&1");
  EXPECT_EQ(ext.out, "Extension file not found at: " + (prefix / "share/velna/velna.mcpb").string() +
                         ". Make sure velna.mcpb was built before the desktop app.\n");

  const Outcome docx = run(cli + " --root " + quoted(project) + " extract_docx_text '{\"path\":\"a.docx\"}' 2>&1");
  EXPECT_EQ(docx.status, 1);
  EXPECT_EQ(docx.out, "Text extraction failed: velna-extract is missing: looked for " +
                          (prefix / "libexec/velna/velna-extract").string() + " and " +
                          (prefix / "bin/velna-extract").string() + "\n");
}

// ONNX Runtime is opened on first use, not linked: the installed programs
// must find the copy installed beside them, not the one of the build.
TEST(InstalledTree, OpensTheOnnxRuntimeInstalledBesideThePrograms) {
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  ASSERT_EQ(install_into(prefix), 0);
  const fs::path private_lib = prefix / "lib" / "velna" / "libonnxruntime.so.1";
  ASSERT_TRUE(fs::exists(private_lib));
  const fs::path home = dir.mkdir("home");
  const fs::path project = dir.mkdir("project");
  testing::write_file(project / "a.md", "cats and dogs");
  const fs::path model = fs::path(VELNA_BINARY_DIR) / "stand_in_models" / "bag_of_words";
  const std::string requests = "{\"command\":\"set_root_path\",\"args\":{\"path\":" + json_string(project.string()) +
                               "}}\n{\"command\":\"ensure_model_available\"}\n"
                               "{\"command\":\"semantic_search\",\"args\":{\"query\":\"cats\"}}\n";
  testing::write_file(dir / "requests", requests);
  const Outcome out = run("env -u VELNA_ONNXRUNTIME_LIBRARY LD_DEBUG=files VELNA_RESOURCE_DIR=" + quoted(model) +
                          " HOME=" + quoted(home) + " " + quoted(prefix / "bin/velna-cli") + " --script < " +
                          quoted(dir / "requests") + " 2>&1");
  EXPECT_EQ(out.status, 0) << out.out;
  // The model loaded (the index is what is missing), from the private copy.
  EXPECT_NE(out.out.find("{\"error\":\"Semantic index not loaded\"}"), std::string::npos) << out.out;
  std::vector<std::string> opened;
  for (size_t at = out.out.find("file="); at != std::string::npos; at = out.out.find("file=", at + 1)) {
    const std::string file = out.out.substr(at + 5, out.out.find_first_of(" \n", at) - at - 5);
    if (file.find("libonnxruntime") != std::string::npos) opened.push_back(file);
  }
  ASSERT_FALSE(opened.empty()) << out.out;
  for (const std::string& file : opened) EXPECT_EQ(file, private_lib.lexically_normal().string());
}

TEST(DebianPackage, BuiltFromTheSameRulesWithItsDependencies) {
  if (run("command -v dpkg-deb dpkg-shlibdeps >/dev/null").status != 0) GTEST_SKIP() << "no dpkg-dev";
  TempDir dir;
  const Outcome made = run(std::string(VELNA_CPACK_COMMAND) + " --config " +
                       quoted(fs::path(VELNA_BINARY_DIR) / "CPackConfig.cmake") + " -B " + quoted(dir.path()) +
                       " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const fs::path deb = dir / "velna_1.0.5_amd64.deb";
  ASSERT_TRUE(fs::exists(deb)) << made.out;

  const std::string depends = run("dpkg-deb -f " + quoted(deb) + " Depends").out;
  EXPECT_NE(depends.find("xdg-utils"), std::string::npos) << depends;
  // libcurl, GLib, ICU and libcrypto are opened on first use, not linked:
  // named by the install rules, not found by dpkg-shlibdeps.
  for (const char* package : {"libcurl4", "libglib2.0-0", "libicu", "libssl"}) {
    EXPECT_NE(depends.find(package), std::string::npos) << package << " in " << depends;
  }
  // Each package is named once: one the programs open and also link (GLib,
  // through the window's GTK) is left to dpkg-shlibdeps, which adds its version.
  std::set<std::string> named;
  std::istringstream items(depends);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t start = item.find_first_not_of(' ');
    const std::string package = item.substr(start, item.find_first_of(" \n", start) - start);
    EXPECT_TRUE(named.insert(package).second) << package << " twice in " << depends;
  }
  if (built("velna")) {
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
  }

  const std::string contents = run("dpkg-deb -c " + quoted(deb)).out;
  for (const char* path : {"./usr/bin/velna-cli", "./usr/share/applications/app.velna.desktop.desktop",
                           "./usr/share/icons/hicolor/48x48/apps/app.velna.desktop.png",
                           "./usr/share/velna/legal/EULA.md", "./usr/share/velna/LICENSE.md"}) {
    EXPECT_NE(contents.find(std::string(path) + "\n"), std::string::npos) << path;
  }
  if (built("velna")) {
    EXPECT_NE(contents.find("./usr/bin/velna\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace velna
