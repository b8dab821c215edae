// Libraries opened on first use: the loader's error texts, every library
// found under the names this build looks for, a start that maps none of
// them, and the commands that answer the loader's error when one is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/crypto_library.hpp"
#include "platform/curl_library.hpp"
#include "platform/gio_library.hpp"
#include "platform/icu_library.hpp"
#include "platform/onnxruntime_library.hpp"
#include "platform/shared_library.hpp"
#include "support/cli_session.hpp"
#include "sync/git_library.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::CliSession;
using testing::json_string;
using testing::TempDir;

// The slash in the name makes the loader open exactly this path instead of searching its library
// folders, so the failure is the same on each machine.
constexpr char kMissing[] = "/nonexistent/libmissing.so.1";
const std::string kMissingText = std::string(kMissing) + ": cannot open shared object file: No such file or directory";

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  // The name is kept because the destructor needs it. The destructor removes the variable and does
  // not bring back an earlier value, so use this for names that are not set outside the test.
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

TEST(SharedLibrary, ErrorsNameTheLibraryAndTheLoadersReason) {
  // Starts as null so that the check after the failed open can tell whether a pointer was left
  // behind.
  int (*entry)(int) = nullptr;
  // Only a missing path: the loader's own text.
  EXPECT_EQ(open_shared_library("Thing", {kMissing}, {library_entry("abs", entry)}).error(),
            "Thing is not available: " + kMissingText);
  // A missing path is passed over for the next file; an entry the library
  // lacks fails it, and nothing is left filled in.
  const auto missing_entry = open_shared_library("Thing", {kMissing, "libc.so.6"},
                                                 {library_entry("abs", entry), library_entry("no_such_entry", entry)});
  // Only the start and the end are compared, because the loader puts the full path of the C
  // library in between, and that differs between systems.
  EXPECT_TRUE(missing_entry.error().starts_with("Thing is not available: ")) << missing_entry.error();
  EXPECT_TRUE(missing_entry.error().ends_with("libc.so.6: undefined symbol: no_such_entry")) << missing_entry.error();
  // "abs" comes first in the list and does exist in the C library, yet the failure of the second
  // entry must leave its pointer null as well.
  EXPECT_EQ(entry, nullptr);
  ASSERT_TRUE(open_shared_library("Thing", {kMissing, "libc.so.6"}, {library_entry("abs", entry)}).ok());
  // A real call shows that the pointer leads to the library's function: abs(-3) is 3.
  EXPECT_EQ(entry(-3), 3);
  // With no files to try there is no loader error to pass on, so the text is a fixed one.
  EXPECT_EQ(open_shared_library("Thing", {}, {}).error(), "Thing is not available: no file to open");
}

// A variable with a value replaces the whole default list rather than being put in front of it;
// one that is unset or empty leaves the defaults as they are.
TEST(SharedLibrary, AnOverrideReplacesTheDefaultFiles) {
  EXPECT_EQ(library_candidates("VELNA_TEST_NO_SUCH_VARIABLE", {"a.so", "b.so"}), (std::vector<std::string>{"a.so", "b.so"}));
  ScopedEnv env("VELNA_TEST_LIBRARY_OVERRIDE", kMissing);
  EXPECT_EQ(library_candidates("VELNA_TEST_LIBRARY_OVERRIDE", {"a.so"}), std::vector<std::string>{kMissing});
  ScopedEnv empty("VELNA_TEST_LIBRARY_EMPTY", "");
  EXPECT_EQ(library_candidates("VELNA_TEST_LIBRARY_EMPTY", {"a.so"}), std::vector<std::string>{"a.so"});
}

TEST(LazyLibraries, EachOpensUnderTheNamesThisBuildLooksFor) {
  EXPECT_TRUE(open_onnxruntime(onnxruntime_library_candidates()).ok());
  // The accessors return results of different types, so each is reduced to a Status and one loop
  // can report them all by name.
  const std::pair<const char*, Status> cases[] = {
      {"ONNX Runtime", ensure_onnxruntime()},
      {"libcurl", curl_api().ok() ? Status{} : curl_api().failure()},
      {"GIO", gio_api().ok() ? Status{} : gio_api().failure()},
      {"ICU", icu_api().ok() ? Status{} : icu_api().failure()},
      {"libcrypto", crypto_api().ok() ? Status{} : crypto_api().failure()},
      {"libgit2", git_api().ok() ? Status{} : git_api().failure()},
  };
  for (const auto& [name, status] : cases) EXPECT_TRUE(status.ok()) << name << ": " << status.error();
  // The runtime has already been opened above, and a missing path still fails: the call answers
  // for the list it is given, not from the earlier success.
  EXPECT_EQ(open_onnxruntime({kMissing}).error(), "ONNX Runtime is not available: " + kMissingText);
}

// The loader's record of the files a run of velna-cli opened.
std::string opened_libraries(const std::vector<std::string>& args, const std::string& extra_env = "") {
  TempDir home;
  // LD_DEBUG=files makes the loader write a line to standard error for the files it handles.
  // Arguments are wrapped in single quotes below, so they must not contain one themselves.
  std::string command = "env LD_DEBUG=files HOME='" + home.str() + "' " + extra_env + " '" VELNA_BINARY_DIR "/velna-cli'";
  for (const auto& a : args) command += " '" + a + "'";
  // The order matters: standard error is sent to the pipe first and only then is standard output
  // dropped. The other way round, both would be lost.
  command += " 2>&1 >/dev/null";
  std::string out;
  // If the command cannot be started the text stays empty, and the caller's check for the C
  // library then fails instead of passing unnoticed.
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(LazyLibraries, AStartThatNeedsNoneOfThemMapsNone) {
  for (const auto& args : {std::vector<std::string>{"--list"}, {"--help"}, {"get_app_version"}}) {
    const std::string loaded = opened_libraries(args);
    ASSERT_NE(loaded.find("file=libc.so.6"), std::string::npos) << loaded;  // the trace works
    // The names carry no version, so a file such as "libcurl.so.4" is matched by its beginning.
    for (const char* lib : {"libonnxruntime", "libcurl", "libgio", "libglib", "libicuuc", "libcrypto", "libgit2"}) {
      EXPECT_EQ(loaded.find(std::string("file=") + lib), std::string::npos) << args[0] << " opened " << lib;
    }
  }
}

class MissingLibraryCommands : public ::testing::Test {
 protected:
  // The word stands once with capital and once with small accented letters, which gives the search
  // without ICU two matches to find.
  void SetUp() override { project.write("notes/a.md", "# Été\nun été chaud\n"); }
  std::string root_arg() const { return R"({"path":)" + json_string(project.str()) + "}"; }
  TempDir home, project;
};

TEST_F(MissingLibraryCommands, AnswerTheLoadersErrorAndLoseNothing) {
  // The variables are set before the session is built, so whatever it starts inherits them, and
  // they are removed only after it is destroyed.
  ScopedEnv gio("VELNA_GIO_LIBRARY", kMissing);
  ScopedEnv ort("VELNA_ONNXRUNTIME_LIBRARY", kMissing);
  ScopedEnv resources("VELNA_RESOURCE_DIR", fs::path(VELNA_BINARY_DIR) / "stand_in_models" / "bag_of_words");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", root_arg()), "null");
  // The Trash is written without GIO.
  EXPECT_EQ(cli.ok("delete_item", R"({"path":"notes/a.md"})"), "null");
  EXPECT_TRUE(fs::exists(home / ".local/share/Trash/files/a.md"));
  // This succeeds although the runtime cannot be opened; the loader's error appears only when the
  // search needs to load the model.
  ASSERT_NE(cli.ok("ensure_model_available"), "");
  EXPECT_EQ(cli.error("semantic_search", R"({"query":"summer"})"),
            "Failed to load ONNX model: ONNX Runtime is not available: " + kMissingText);
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(MissingLibraryCommands, UpdateCheckAnswersTheLoadersError) {
  ScopedEnv curl("VELNA_CURL_LIBRARY", kMissing);
  // A loopback endpoint keeps the test off the network, and the expected error is about the
  // library, not about a connection.
  ScopedEnv endpoint("VELNA_TEST_UPDATE_ENDPOINT", "https://127.0.0.1:9/latest.json");
  CliSession cli(home.str());
  EXPECT_EQ(cli.error("check_for_updates"), "Failed to check for updates: libcurl is not available: " + kMissingText);
  EXPECT_EQ(cli.finish(), 0);
}

TEST_F(MissingLibraryCommands, WithoutIcuSearchStillFoldsCase) {
  ScopedEnv icu("VELNA_ICU_LIBRARY", kMissing);
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", root_arg()), "null");
  // The query is all capitals, so both spellings match only if accented letters are folded too,
  // and whole-word matching must treat them as letters.
  const std::string found = cli.ok("search_project", R"({"query":"ÉTÉ","caseSensitive":false,"wholeWord":true,"searchId":"s1"})");
  EXPECT_NE(found.find(R"("total_matches":2)"), std::string::npos) << found;
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
