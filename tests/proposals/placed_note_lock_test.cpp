// A note an accept has placed stays locked until the accept's commit or
// rollback: a save, delete or rename of it from another velna-cli process
// waits (it reaches the hold point of a writer that found the lock held),
// then acts on what the accept left, so that an accept that commits is whole
// with the writer's change after it, and one killed before its commit is
// undone whole by the recovery, the writer's change landing on the old note.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "commands/project_file_bodies.hpp"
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
using velna::testing::StepPause;
using velna::testing::TempDir;

enum class Writer { SaveByEdits, Delete, Rename };
enum class End { Commit, Kill };

struct PlacedCase {
  const char* name;
  Writer writer;
  End end;
};

bool found_under(const fs::path& folder, const std::string& text) {
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && read_file(it->path()).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string write_request(Writer writer, const std::string& on, const std::string& saved) {
  switch (writer) {
    case Writer::SaveByEdits:
      return R"({"command":"write_file_edits","args":{"path":"n.md","baseHash":")" + sha256_hex(on) +
             R"(","edits":[{"from":0,"to":)" + std::to_string(on.size()) + R"(,"insert":)" + json_string(saved) +
             "}]}}";
    case Writer::Delete: return R"({"command":"delete_item","args":{"path":"n.md"}})";
    case Writer::Rename: return R"({"command":"rename_item","args":{"oldPath":"n.md","newPath":"moved.md"}})";
  }
  return "";
}

class PlacedNoteLock : public ::testing::TestWithParam<PlacedCase> {};

TEST_P(PlacedNoteLock, AWriterOfThePlacedNoteWaitsForTheCommitOrTheRollback) {
  const PlacedCase c = GetParam();
  TempDir home, project;
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  const std::string root_arg = "{\"path\":" + json_string(project.str()) + "}";
  const std::string old_text = "OLD TEXT OF THE NOTE\n";
  const std::string accepted = "ACCEPTED TEXT OF THE NOTE\n";
  const std::string saved = "SAVED BY THE OTHER WINDOW\n";
  project.write("n.md", old_text);
  project.write(".velna_proposals.json",
                R"({"proposals":{"p1":{"id":"p1","description":"d","timestamp":"2026-01-02T03:04:05Z",)"
                R"("status":"pending","changes":[{"file_path":"n.md","operation":"edit","description":"e",)"
                R"("new_content":)" + json_string(accepted) + R"(,"old_content":)" + json_string(old_text) + "}]}}}");

  StepPause placed("accept-before-commit");
  placed.set_env();
  auto accepting = std::make_unique<CliSession>(home.str());
  StepPause::clear_env();
  // A rename takes the proposals file's lock before the note's, in the
  // order an accept takes them: it waits at the first of the two.
  StepPause busy(c.writer == Writer::Rename ? "store-lock-busy" : "document-lock-busy");
  busy.set_env();
  CliSession writing(home.str());
  StepPause::clear_env();
  ASSERT_EQ(accepting->ok("set_root_path", root_arg), "null");
  ASSERT_EQ(writing.ok("set_root_path", root_arg), "null");

  auto accept = std::async(std::launch::async, [&] { return accepting->call("accept_proposal", R"({"id":"p1"})"); });
  ASSERT_TRUE(placed.wait_reached(
      [&] { return accept.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << accept.get();
  ASSERT_EQ(read_file(project / "n.md"), accepted);

  // The other window acts on the accepted text it sees now; it must find the
  // note locked rather than answer inside the accept's window.
  auto write = std::async(std::launch::async,
                          [&] { return writing.send_line(write_request(c.writer, accepted, saved)); });
  ASSERT_TRUE(busy.wait_reached([&] { return write.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "answered while the accept held its placed note: " << write.get();

  std::string write_reply;
  if (c.end == End::Commit) {
    placed.release();
    ASSERT_EQ(accept.get(), "{\"ok\":null}");
    busy.release();
    write_reply = write.get();
    EXPECT_TRUE(write_reply.starts_with("{\"ok\":")) << write_reply;
  } else {
    accepting->signal(SIGKILL);
    (void)accept.get();
    (void)accepting->finish();
    // Another window opens the project: its recovery undoes the killed accept.
    CliSession recovering(home.str());
    ASSERT_EQ(recovering.ok("set_root_path", root_arg), "null");
    ASSERT_EQ(recovering.finish(), 0);
    busy.release();
    write_reply = write.get();
  }
  accepting.reset();
  ASSERT_EQ(writing.finish(), 0);

  const std::string proposals = read_file(project / ".velna_proposals.json");
  const std::string text = c.end == End::Commit ? accepted : old_text;
  EXPECT_NE(proposals.find(c.end == End::Commit ? "\"accepted\"" : "\"pending\""), std::string::npos) << proposals;
  EXPECT_TRUE(fs::is_empty(project / ".velna.nosync/journal")) << "a change record is left";
  switch (c.writer) {
    case Writer::SaveByEdits:
      if (c.end == End::Commit) {
        EXPECT_EQ(read_file(project / "n.md"), saved);
      } else {
        // Its base was the accepted text, which is gone again.
        EXPECT_NE(write_reply.find(kFileChangedSinceRead), std::string::npos) << write_reply;
        EXPECT_EQ(read_file(project / "n.md"), old_text);
      }
      break;
    case Writer::Delete:
      EXPECT_TRUE(write_reply.starts_with("{\"ok\":")) << write_reply;
      EXPECT_FALSE(fs::exists(project / "n.md"));
      EXPECT_TRUE(found_under(home / ".local/share/Trash", text)) << "the deleted note is not in the Trash";
      break;
    case Writer::Rename:
      EXPECT_TRUE(write_reply.starts_with("{\"ok\":")) << write_reply;
      EXPECT_FALSE(fs::exists(project / "n.md")) << "the note is back under its old name too";
      EXPECT_EQ(read_file(project / "moved.md"), text);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, PlacedNoteLock,
    ::testing::Values(PlacedCase{"save_then_commit", Writer::SaveByEdits, End::Commit},
                      PlacedCase{"save_then_kill", Writer::SaveByEdits, End::Kill},
                      PlacedCase{"delete_then_commit", Writer::Delete, End::Commit},
                      PlacedCase{"delete_then_kill", Writer::Delete, End::Kill},
                      PlacedCase{"rename_then_commit", Writer::Rename, End::Commit},
                      PlacedCase{"rename_then_kill", Writer::Rename, End::Kill}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velna
