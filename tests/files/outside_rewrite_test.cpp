// Another program that had a note open writes into it in place while a save
// replaces the note: the save is held just after its new text took the name
// (the hold point "save-replaced"), a real second process (a shell that
// opened the note read-write before the save) writes its text into the file
// it holds, which no name leads to any more. That text is kept as a version
// of the note and told in an event; a save that no one wrote into keeps
// nothing more.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/replaced_text_watch.hpp"
#include "support/cli_session.hpp"
#include "support/step_pause.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

extern char** environ;

namespace velna {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CliSession;
using testing::json_string;
using testing::read_file;
using testing::StepPause;
using testing::TempDir;

// A shell that opens the note read-write (never cutting it) and says so,
// then, for each line it is sent, writes `text` at the start of what it
// holds and says "written".
class InPlaceWriter {
 public:
  InPlaceWriter(const fs::path& note, const std::string& text) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = "exec 3<>\"$1\" && echo open && read go && printf '%s' \"$2\" >&3 && echo written";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", note.c_str(), text.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~InPlaceWriter() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  // The next line the shell said ("" once it ended).
  std::string said() {
    std::string line;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void write_now() { EXPECT_EQ(::write(to_, "\n", 1), 1); }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

struct RewriteCase {
  const char* name;
  bool edits;          // write_file_edits, else write_file with a base
  bool outside_writes; // the other program writes while the save is held
};

class OutsideRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(OutsideRewrite, TextWrittenIntoTheReplacedFileIsKeptAsAVersion) {
  const RewriteCase c = GetParam();
  TempDir home, project;
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  const std::string base = "the note as both programs read it\n";
  const std::string saved = "the text Velna saves\n";
  const std::string outside = "THE OTHER PROGRAM'S LONGER TEXT, WRITTEN IN PLACE\n";
  project.write("n.md", base);

  InPlaceWriter other(project / "n.md", outside);
  ASSERT_EQ(other.said(), "open");

  StepPause replaced("save-replaced");
  replaced.set_env();
  CliSession saving(home.str());
  StepPause::clear_env();
  ASSERT_EQ(saving.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
  auto save = std::async(std::launch::async, [&] {
    if (c.edits) {
      return saving.call("write_file_edits", R"({"path":"n.md","baseHash":")" + sha256_hex(base) +
                                                 R"(","edits":[{"from":0,"to":)" + std::to_string(base.size()) +
                                                 R"(,"insert":)" + json_string(saved) + "}]}");
    }
    return saving.call("write_file", R"({"path":"n.md","baseHash":")" + sha256_hex(base) +
                                         R"(","content":)" + json_string(saved) + "}");
  });
  ASSERT_TRUE(replaced.wait_reached(
      [&] { return save.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << save.get();
  if (c.outside_writes) {
    other.write_now();
    ASSERT_EQ(other.said(), "written");
  }
  replaced.release();
  const std::string reply = save.get();
  ASSERT_TRUE(reply.starts_with("{\"ok\":")) << reply;
  EXPECT_EQ(read_file(project / "n.md"), saved);

  // The note's history: a version holding the other program's text, only
  // when it wrote.
  const json versions = json::parse(saving.ok("get_file_versions", R"({"filePath":"n.md"})"));
  std::string kept_id;
  for (const auto& v : versions) {
    if (v.value("description", "") == kChangedOutsideWhileSaving) kept_id = v.at("version_id").get<std::string>();
  }
  bool told = false;
  for (const auto& line : saving.events()) {
    told = told || line.find(kChangedOutsideWhileSavingEvent) != std::string::npos;
  }
  if (c.outside_writes) {
    ASSERT_FALSE(kept_id.empty()) << "the other program's text is lost: " << versions.dump();
    EXPECT_EQ(saving.ok("get_version_content", R"({"filePath":"n.md","versionId":")" + kept_id + "\"}"),
              json_string(outside));
    EXPECT_TRUE(told) << "no event told of the kept text";
  } else {
    EXPECT_TRUE(kept_id.empty()) << versions.dump();
    EXPECT_FALSE(told);
  }
  ASSERT_EQ(saving.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Saves, OutsideRewrite,
                         ::testing::Values(RewriteCase{"edits_written_into", true, true},
                                           RewriteCase{"whole_text_written_into", false, true},
                                           RewriteCase{"edits_nothing_written", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velna
