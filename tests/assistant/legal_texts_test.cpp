// The shipped legal and what's-new documents, answered whole and unchanged.
#include <gtest/gtest.h>

#include <cstdlib>

#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// One row ties a command to the file it answers from and to the start of its error reply, so the
// tests below can loop over the rows instead of naming commands.
struct Document {
  const char* command;
  const char* file;
  const char* read_error;  // its prefix
};

// The file paths are relative to a resource folder. The fixture's temporary folder and the source
// tree's own resources folder are both joined with them.
constexpr Document kDocuments[] = {
    {"get_eula_text", "legal/EULA.md", "Failed to read EULA file: "},
    {"get_license_text", "LICENSE.md", "Failed to read license file: "},
    {"get_privacy_policy_text", "legal/Privacy_Policy.md", "Failed to read Privacy Policy file: "},
    {"get_whats_new", "WHATSNEW.md", "Failed to read WHATSNEW.md: "},
};

// Runs velna-cli with the resource folder pointed at `resources`.
class LegalTexts : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialised in declaration order, so dir must stay above the two folders made
  // inside it.
  fs::path home = dir.mkdir("home");
  fs::path resources = dir.mkdir("resources");
  // Runs before the test body, so the variable is already set when a CliSession is constructed
  // there. The final 1 overwrites a value inherited from the caller's environment.
  void SetUp() override { setenv("VELNA_RESOURCE_DIR", resources.c_str(), 1); }
  void TearDown() override { unsetenv("VELNA_RESOURCE_DIR"); }
};

TEST_F(LegalTexts, AnswersEachFileExactlyAsStored) {
  // Each pair is the stored text and the JSON string expected back. CR, LF, tab, quote and
  // backslash come back as escapes, while the byte order mark and the é stay raw UTF-8. An empty
  // file is a valid answer, not an error.
  const std::pair<std::string, std::string> contents[] = {
      {"", "\"\""},
      {"# Title\r\n\r\nLine two\r\n", R"("# Title\r\n\r\nLine two\r\n")"},
      {"\xEF\xBB\xBF# With a mark\n", "\"\xEF\xBB\xBF# With a mark\\n\""},
      {"caf\xC3\xA9 \"quoted\" \\ tab\t", R"("café \"quoted\" \\ tab\t")"},
  };
  for (const auto& [text, reply] : contents) {
    for (const Document& d : kDocuments) dir.write(std::string("resources/") + d.file, text);
    testing::CliSession cli(home.string());
    for (const Document& d : kDocuments) EXPECT_EQ(cli.ok(d.command, "null"), reply) << d.command;
    EXPECT_EQ(cli.finish(), 0);
    // Read anew each time: nothing is cached.
  }
}

TEST_F(LegalTexts, MissingOrUndecodableFileAnswersTheReadMessage) {
  testing::CliSession cli(home.string());
  for (const Document& d : kDocuments) {
    EXPECT_EQ(cli.error(d.command), std::string(d.read_error) + "No such file or directory (os error 2)") << d.command;
  }
  // The same session sees the files written after its failed reads. C3 opens a two-byte UTF-8
  // sequence, but 28 is no continuation byte, so the valid "ok" line before it is not answered
  // either.
  for (const Document& d : kDocuments) dir.write(std::string("resources/") + d.file, "ok\n\xC3\x28 broken");
  for (const Document& d : kDocuments) {
    EXPECT_EQ(cli.error(d.command), std::string(d.read_error) + "stream did not contain valid UTF-8") << d.command;
  }
  EXPECT_EQ(cli.finish(), 0);
}

TEST(ShippedLegalTexts, EveryDocumentShipsWithTheSources) {
  for (const Document& d : kDocuments) {
    const std::string text = testing::read_file(fs::path(VELNA_SOURCE_DIR) / "resources" / d.file);
    // The heading must be the very first bytes: a byte order mark or blank line in front fails
    // here.
    EXPECT_TRUE(text.starts_with("# ")) << d.file;
  }
}

}  // namespace
}  // namespace velna
