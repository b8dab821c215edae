// An accept in one velna-cli process against a writer of the same note in
// another: the accept holds the note from its read to its write, so a save
// that comes inside that window is either refused as stale or lands after
// the accept, and a text answered ok is never lost (it is in the note, in
// its history, or in the Trash). The accept stops at a step through the
// hold point (support/pause_point.hpp) while the other process writes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/project_file_bodies.hpp"
#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/step_pause.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::read_file;
using velna::testing::reply_member;
using velna::testing::StepPause;
using velna::testing::TempDir;


// Whether a text is anywhere a user could get it back: a file under the
// folder (the note, a version's blob in the content store, the Trash).
bool found_under(const fs::path& folder, const std::string& text) {
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && read_file(it->path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether a note's history holds the text: a version's text, or the text
// a proposal's version replaced.
bool in_history(CliSession& cli, const std::string& path, const std::string& text) {
  auto versions = json::parse_value(cli.ok("get_file_versions", "{\"filePath\":" + json_string(path) + "}"));
  if (!versions || !versions->is_array()) return false;
  for (const auto& v : *versions) {
    const std::string args = "{\"filePath\":" + json_string(path) + ",\"versionId\":" +
                             json_string(v.at("version_id").get<std::string>()) + "}";
    for (const char* command : {"get_version_content", "get_version_before_content"}) {
      auto content = json::parse_value(cli.ok(command, args));
      if (content && content->is_string() && content->get<std::string>().find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// What the second process does while the accept is paused.
enum class Writer { SaveByEdits, WholeWrite };

struct RaceCase {
  const char* name;
  Writer writer;
  bool from_checkpoint;  // the proposal is a restore_to_checkpoint's
};

class AcceptRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(AcceptRace, AWriterInsideTheAcceptsWindowIsNeverLost) {
  const RaceCase race = GetParam();
  TempDir home, project;
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  const std::string base = "the note as both processes read it\n";
  const std::string saved = "SAVED BY THE OTHER WINDOW\n";
  const std::string root_arg = "{\"path\":" + json_string(project.str()) + "}";

  StepPause pause("accept-before-apply");
  pause.set_env();
  auto accepting = std::make_unique<CliSession>(home.str());
  StepPause::clear_env();
  CliSession writing(home.str());
  ASSERT_EQ(accepting->ok("set_root_path", root_arg), "null");
  ASSERT_EQ(writing.ok("set_root_path", root_arg), "null");

  std::string id = "p1";
  std::string accepted = "the accepted text\n";
  if (race.from_checkpoint) {
    accepted = "the checkpoint's text\n";
    ASSERT_EQ(writing.ok("write_file", "{\"path\":\"n.md\",\"content\":" + json_string(accepted) + "}"), "null");
    const std::string cp = accepting->ok("create_checkpoint", R"({"trigger":"manual","description":"before"})");
    ASSERT_EQ(writing.ok("write_file", "{\"path\":\"n.md\",\"content\":" + json_string(base) + "}"), "null");
    id = reply_member(accepting->ok("restore_to_checkpoint", "{\"checkpointId\":" + json_string(reply_member(cp, "id")) + "}"),
                "id");
    ASSERT_FALSE(id.empty());
  } else {
    ASSERT_EQ(writing.ok("write_file", "{\"path\":\"n.md\",\"content\":" + json_string(base) + "}"), "null");
    project.write(".velna_proposals.json",
                  R"({"proposals":{"p1":{"id":"p1","description":"d","timestamp":"2026-01-02T03:04:05Z",)"
                  R"("status":"pending","changes":[{"file_path":"n.md","operation":"edit","description":"e",)"
                  R"("new_content":)" + json_string(accepted) + R"(,"old_content":)" + json_string(base) + "}]}}}");
  }

  auto accept = std::async(std::launch::async,
                           [&] { return accepting->call("accept_proposal", "{\"id\":" + json_string(id) + "}"); });
  const bool reached = pause.wait_reached(
      [&] { return accept.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  ASSERT_TRUE(reached) << accept.get();

  // The other window writes now, on the text it read before the accept.
  auto write = std::async(std::launch::async, [&] {
    if (race.writer == Writer::WholeWrite) {
      return writing.call("write_file", "{\"path\":\"n.md\",\"content\":" + json_string(saved) + "}");
    }
    return writing.call("write_file_edits", "{\"path\":\"n.md\",\"baseHash\":\"" + sha256_hex(base) +
                                                R"(","edits":[{"from":0,"to":)" + std::to_string(base.size()) +
                                                R"(,"insert":)" + json_string(saved) + "}]}");
  });
  // A writer that takes its turn waits for the accept, so its answer cannot
  // come while the accept is held here; one that does not answers at once.
  // How long this waits only decides which way the race runs, never the
  // verdict below.
  (void)write.wait_for(std::chrono::seconds(2));
  pause.release();
  const std::string accept_reply = accept.get();
  const std::string write_reply = write.get();
  accepting.reset();
  ASSERT_EQ(writing.finish(), 0);

  const bool write_ok = write_reply.starts_with("{\"ok\":");
  const std::string note = read_file(project / "n.md");
  if (write_ok) {
    EXPECT_TRUE(found_under(project.path(), saved) || found_under(home.path(), saved))
        << "the text answered ok is lost; the note holds: " << note;
  } else {
    EXPECT_NE(write_reply.find(kFileChangedSinceRead), std::string::npos) << write_reply;
  }
  if (accept_reply == "{\"ok\":null}") {
    // The accepted text is the note's, or in its history under a save that came after.
    EXPECT_TRUE(note == accepted || found_under(project.path() / ".velna.nosync", accepted)) << note;
  } else {
    EXPECT_NE(accept_reply.find("changed while the proposal was being accepted"), std::string::npos) << accept_reply;
  }
  EXPECT_TRUE(note == accepted || note == saved) << note;
}

INSTANTIATE_TEST_SUITE_P(Writers, AcceptRace,
                         ::testing::Values(RaceCase{"save_by_edits", Writer::SaveByEdits, false},
                                           RaceCase{"whole_write", Writer::WholeWrite, false},
                                           RaceCase{"save_after_restore_to_checkpoint", Writer::SaveByEdits, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An accept killed after it placed its texts; then one process opens the
// project (its recovery claims the killed record and is held at that step)
// while another accepts the same proposal. The accept waits for the
// recovery rather than planning over the killed accept's texts: every old
// text is kept, and an "accepted" proposal is applied whole.
TEST(AcceptAgainstRecovery, AnAcceptWaitsForTheRecoveryOfAKilledAcceptOfItsProposal) {
  TempDir home, project;
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  const std::string root_arg = "{\"path\":" + json_string(project.str()) + "}";
  const std::vector<std::string> notes = {"a.md", "b.md", "sub/c.md"};
  std::string changes;
  for (const auto& n : notes) {
    project.write(n, "OLD TEXT OF " + n + "\n");
    changes += std::string(changes.empty() ? "" : ",") + R"({"file_path":")" + n +
               R"(","operation":"edit","description":"e","new_content":"accepted )" + n + R"(\n"})";
  }
  changes += R"(,{"file_path":"d.md","operation":"create","description":"c","new_content":"created d\n"})";
  project.write(".velna_proposals.json",
                R"({"proposals":{"p1":{"id":"p1","description":"d","timestamp":"2026-01-02T03:04:05Z",)"
                R"("status":"pending","changes":[)" + changes + "]}}}");

  // The first accept is killed once every text is placed, before its commit.
  {
    StepPause placed("accept-before-commit");
    placed.set_env();
    CliSession killed(home.str());
    StepPause::clear_env();
    ASSERT_EQ(killed.ok("set_root_path", root_arg), "null");
    auto accept = std::async(std::launch::async, [&] { return killed.call("accept_proposal", R"({"id":"p1"})"); });
    ASSERT_TRUE(placed.wait_reached(
        [&] { return accept.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    killed.signal(SIGKILL);
    (void)accept.get();
    (void)killed.finish();
  }
  ASSERT_EQ(read_file(project / "a.md"), "accepted a.md\n");

  // One window opens the project and is held once it has claimed the record
// and found the accept not committed, before it undoes it.
  StepPause claimed("recovery-before-undo");
  claimed.set_env();
  CliSession opening(home.str());
  StepPause::clear_env();
  auto open = std::async(std::launch::async, [&] { return opening.call("set_root_path", root_arg); });
  ASSERT_TRUE(claimed.wait_reached([&] { return open.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

  // Another accepts the same proposal meanwhile.
  CliSession accepting(home.str());
  ASSERT_EQ(accepting.ok("set_root_path", root_arg), "null");
  auto accept = std::async(std::launch::async, [&] { return accepting.call("accept_proposal", R"({"id":"p1"})"); });
  // An accept that waits cannot answer while the recovery is held; one that
  // plans over the killed accept's texts answers at once. How long this
  // waits only decides which way the race runs.
  (void)accept.wait_for(std::chrono::seconds(2));
  claimed.release();
  EXPECT_EQ(open.get(), "{\"ok\":null}");
  const std::string accepted = accept.get();
  ASSERT_EQ(opening.finish(), 0);
  ASSERT_EQ(accepting.finish(), 0);

  // Every old text is in its note or in its history (a copy the killed
  // accept kept for its own undoing is no one's once its record is gone).
  CliSession checking(home.str());
  ASSERT_EQ(checking.ok("set_root_path", root_arg), "null");
  for (const auto& n : notes) {
    const std::string old = "OLD TEXT OF " + n;
    EXPECT_TRUE(read_file(project / n) == old + "\n" || in_history(checking, n, old))
        << "the old text of " << n << " is lost";
  }
  const std::string status = reply_member(read_file(project / ".velna_proposals.json"), "proposals");
  if (accepted == "{\"ok\":null}") {
    EXPECT_NE(status.find("\"accepted\""), std::string::npos) << status;
    for (const auto& n : notes) EXPECT_EQ(read_file(project / n), "accepted " + n + "\n") << n;
    EXPECT_EQ(read_file(project / "d.md"), "created d\n");
  } else {
    EXPECT_NE(status.find("\"pending\""), std::string::npos) << accepted;
    for (const auto& n : notes) EXPECT_EQ(read_file(project / n), "OLD TEXT OF " + n + "\n") << n;
  }
  EXPECT_TRUE(fs::is_empty(project / ".velna.nosync/journal")) << "a change record is left";
}

}  // namespace
}  // namespace velna
