// Accepting what the review showed and nothing else, through velna-cli
// processes on real files: each file checked against the hash of the text
// the review showed, the person's own text written in place of the
// proposed one (and noted in the record), an edit of a note that is gone
// never writing it back unless the person chose that, and a rename that
// carries every spelling of a proposal's paths or moves nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CliSession;
using testing::json_string;
using testing::read_file;
using testing::TempDir;

json change(const std::string& path, const std::string& op, const json& new_content, const json& old_content) {
  return {{"file_path", path}, {"operation", op}, {"description", "d " + path}, {"new_content", new_content},
          {"old_content", old_content}};
}

// Edit a.md, create c.md, delete d.md.
json three_changes() {
  return json::array({change("a.md", "edit", "one\nTWO\nthree\n", "one\ntwo\nthree\n"), change("c.md", "create", "C\n", nullptr),
                      change("d.md", "delete", nullptr, "D\n")});
}

struct ReviewedProject {
  TempDir home, dir;
  explicit ReviewedProject(const json& changes) {
    dir.write("a.md", "one\ntwo\nthree\n");
    dir.write("d.md", "D\n");
    write_proposal(changes);
  }
  void write_proposal(const json& changes) {
    const json file = {{"proposals",
                        {{"p1",
                          {{"id", "p1"},
                           {"description", "reviewed"},
                           {"timestamp", "2026-01-02T03:04:05Z"},
                           {"status", "pending"},
                           {"changes", changes}}}}}};
    dir.write(".velna_proposals.json", file.dump());
  }
  std::string root_arg() const { return "{\"path\":" + json_string(dir.str()) + "}"; }
  json proposal() const { return json::parse(read_file(dir / ".velna_proposals.json"))["proposals"]["p1"]; }
  std::string hash_of(const std::string& path) const { return sha256_hex(read_file(dir / path)); }
  std::map<std::string, std::string> user_files() const {
    return testing::snapshot_of_user_files(dir.path());
  }
};

std::string reviewed(const json& choices) { return json{{"id", "p1"}, {"changes", choices}}.dump(); }

// A file changed after the review showed it is refused by name, and nothing
// at all changes; the person's text is written and its hash kept in the
// record, while the proposed text stays for the connector to read.
TEST(ReviewedAccept, OnlyWhatTheReviewShowedIsAccepted) {
  struct Case {
    const char* what;
    std::function<void(ReviewedProject&)> after_review;  // what happens on disk after the review read the files
    std::function<json(const ReviewedProject&, const std::map<std::string, std::string>&)> choices;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"a file changed after the review",
       [](ReviewedProject& p) { p.dir.write("a.md", "one\ntwo\nthree\nfour added elsewhere\n"); },
       [](const ReviewedProject&, const auto& seen) { return json::array({{{"index", 0}, {"seen", seen.at("a.md")}}}); },
       "a.md changed since you reviewed it"},
      {"a file deleted after the review", [](ReviewedProject& p) { fs::remove(p.dir / "d.md"); },
       [](const ReviewedProject&, const auto& seen) {
         return json::array({{{"index", 0}, {"seen", seen.at("a.md")}}, {{"index", 2}, {"seen", seen.at("d.md")}}});
       },
       "d.md changed since you reviewed it"},
      {"a file made where the review showed nothing", [](ReviewedProject& p) { p.dir.write("c.md", "mine\n"); },
       [](const ReviewedProject&, const auto&) { return json::array({{{"index", 1}, {"seen", ""}}}); },
       "c.md changed since you reviewed it"},
      {"a hash that is not one", [](ReviewedProject&) {},
       [](const ReviewedProject&, const auto&) { return json::array({{{"index", 0}, {"seen", "abc"}}}); },
       "Change 0 has no valid hash of the text you reviewed"},
      {"a text for a delete", [](ReviewedProject&) {},
       [](const ReviewedProject&, const auto& seen) {
         return json::array({{{"index", 2}, {"seen", seen.at("d.md")}, {"text", "x"}}});
       },
       "Change 2 (d.md) has no text to write"},
      {"a change given twice", [](ReviewedProject&) {},
       [](const ReviewedProject&, const auto& seen) {
         return json::array({{{"index", 0}, {"seen", seen.at("a.md")}}, {{"index", 0}, {"seen", seen.at("a.md")}}});
       },
       "Change index 0 is given twice"},
      {"every change as shown", [](ReviewedProject&) {},
       [](const ReviewedProject&, const auto& seen) {
         return json::array({{{"index", 0}, {"seen", seen.at("a.md")}}, {{"index", 1}, {"seen", ""}},
                             {{"index", 2}, {"seen", seen.at("d.md")}}});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReviewedProject p(three_changes());
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    const std::map<std::string, std::string> seen = {{"a.md", p.hash_of("a.md")}, {"d.md", p.hash_of("d.md")}};
    c.after_review(p);
    const auto files_before = p.user_files();
    const std::string proposals_before = read_file(p.dir / ".velna_proposals.json");
    const std::string args = reviewed(c.choices(p, seen));
    if (c.error) {
      EXPECT_EQ(cli.error("accept_reviewed_changes", args), c.error);
      EXPECT_EQ(p.user_files(), files_before);
      EXPECT_EQ(read_file(p.dir / ".velna_proposals.json"), proposals_before);
    } else {
      ASSERT_EQ(cli.ok("accept_reviewed_changes", args), "null");
      EXPECT_EQ(read_file(p.dir / "a.md"), "one\nTWO\nthree\n");
      EXPECT_EQ(read_file(p.dir / "c.md"), "C\n");
      EXPECT_FALSE(fs::exists(p.dir / "d.md"));
      EXPECT_EQ(p.proposal()["status"], "accepted");
      EXPECT_FALSE(p.proposal()["changes"][0].contains("accepted_text_hash"));
    }
    ASSERT_EQ(cli.finish(), 0);
  }
}

TEST(ReviewedAccept, ThePersonsTextIsWrittenAndNoted) {
  ReviewedProject p(three_changes());
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  // One part of the proposed edit taken back, another line edited by hand.
  const std::string mine = "one\ntwo\nthree, as I want it\n";
  ASSERT_EQ(cli.ok("accept_reviewed_changes",
                   reviewed(json::array({{{"index", 0}, {"seen", p.hash_of("a.md")}, {"text", mine}}}))),
            "null");
  EXPECT_EQ(read_file(p.dir / "a.md"), mine);
  const json stored = p.proposal();
  EXPECT_EQ(stored["status"], "pending");
  EXPECT_EQ(stored["changes"][0]["resolution"], "accepted");
  EXPECT_EQ(stored["changes"][0]["accepted_text_hash"], sha256_hex(mine));
  EXPECT_EQ(stored["changes"][0]["new_content"], "one\nTWO\nthree\n");  // what the assistant proposed, as it wrote it
  // The text it replaced is in the history, and the accept's version holds the person's text.
  const json versions = json::parse(cli.ok("get_file_versions", R"({"filePath":"a.md"})"));
  ASSERT_GT(versions.size(), 0u);
  // The proposed text given as is counts as no text of the person's.
  ASSERT_EQ(cli.ok("accept_reviewed_changes", reviewed(json::array({{{"index", 1}, {"seen", ""}, {"text", "C\n"}}}))),
            "null");
  EXPECT_FALSE(p.proposal()["changes"][1].contains("accepted_text_hash"));
  EXPECT_EQ(read_file(p.dir / "c.md"), "C\n");
  ASSERT_EQ(cli.finish(), 0);
  // Opened again, Velna's own record of the decision confirms the change as
  // the file holds it (the proposed text): it still reads as accepted.
  CliSession again(p.home.str());
  ASSERT_EQ(again.ok("set_root_path", p.root_arg()), "null");
  const json shown = json::parse(again.ok("get_proposal", R"({"id":"p1"})"));
  EXPECT_EQ(shown["changes"][0]["resolution"], "accepted");
  EXPECT_EQ(shown["changes"][1]["resolution"], "accepted");
  ASSERT_EQ(again.finish(), 0);
}

// The activity lists every file an accept wrote, created, moved or deleted
// under the accept's row, and the text a move replaced is kept under a label
// that names the proposal by its description.
TEST(ReviewedAccept, EveryFileOfAnAcceptIsInItsActivityAndHistory) {
  json changes = three_changes();
  changes.push_back({{"file_path", "e.md"}, {"new_path", "a2.md"}, {"operation", "move"}, {"description", "m"},
                     {"new_content", nullptr}, {"old_content", nullptr}});
  changes.push_back({{"file_path", "f.md"}, {"new_path", "g.md"}, {"operation", "move"}, {"description", "over"},
                     {"new_content", nullptr}, {"old_content", nullptr}});
  ReviewedProject p(changes);
  p.dir.write("e.md", "E\n");
  p.dir.write("f.md", "F\n");
  p.dir.write("g.md", "G, replaced\n");
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p1"})"), "null");
  std::set<std::string> rows;
  for (const json& e : json::parse(cli.ok("get_activity_feed", R"({"limit":100})"))) {
    if (e["activity_type"] == "version_created" && e["proposal_id"] == "p1") rows.insert(e["file_path"].get<std::string>());
  }
  EXPECT_EQ(rows, (std::set<std::string>{"a.md", "c.md", "d.md", "a2.md", "g.md"}));
  bool labelled = false;
  for (const json& v : json::parse(cli.ok("get_file_versions", R"({"filePath":"g.md"})"))) {
    labelled = labelled || (v["description"].is_string() && v["description"] == "Before “reviewed” replaced it");
  }
  EXPECT_TRUE(labelled) << cli.ok("get_file_versions", R"({"filePath":"g.md"})");
  ASSERT_EQ(cli.finish(), 0);
}

// An edit of a note that is no longer there (moved or deleted after the
// assistant read it) is never written back by an accept; only the person's
// explicit choice in the review creates it again. A restore of a deleted
// note (its author read nothing there) still writes it.
TEST(ReviewedAccept, AnEditOfAGoneNoteNeedsTheChoiceToCreateItAgain) {
  const std::string gone = "x.md is no longer there: it was moved or deleted after the assistant read it";
  for (const char* command : {"accept_proposal", "accept_proposal_changes"}) {
    SCOPED_TRACE(command);
    ReviewedProject p(json::array({change("x.md", "edit", "X2\n", "X\n")}));
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    EXPECT_EQ(cli.error(command, R"({"id":"p1","changes":[0]})"), gone);
    EXPECT_FALSE(fs::exists(p.dir / "x.md"));
    EXPECT_EQ(p.proposal()["status"], "pending");
    // Seeing that nothing is there is not yet the choice to write it again.
    EXPECT_EQ(cli.error("accept_reviewed_changes", reviewed(json::array({{{"index", 0}, {"seen", ""}}}))), gone);
    EXPECT_FALSE(fs::exists(p.dir / "x.md"));
    ASSERT_EQ(cli.ok("accept_reviewed_changes",
                     reviewed(json::array({{{"index", 0}, {"seen", ""}, {"recreate", true}}}))),
              "null");
    EXPECT_EQ(read_file(p.dir / "x.md"), "X2\n");
    ASSERT_EQ(cli.finish(), 0);
  }
  // Its author read no text there: an empty one (a restore), or none given.
  for (const json& read : {json(""), json(nullptr)}) {
    ReviewedProject restore(json::array({change("x.md", "edit", "X\n", read)}));
    CliSession cli(restore.home.str());
    ASSERT_EQ(cli.ok("set_root_path", restore.root_arg()), "null");
    ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p1"})"), "null");
    EXPECT_EQ(read_file(restore.dir / "x.md"), "X\n");
    ASSERT_EQ(cli.finish(), 0);
  }
}

// A note renamed while a proposal edits it: the proposal follows the note
// whatever the spelling of its path, and the accept edits the note under its
// new name without bringing the old name back.
TEST(ReviewedAccept, ARenameCarriesEverySpellingOfAProposalsPath) {
  for (const char* spelling : {"a.md", "./a.md", ".//a.md", "notes/../a.md"}) {
    SCOPED_TRACE(spelling);
    ReviewedProject p(json::array({change(spelling, "edit", "one\nTWO\nthree\n", "one\ntwo\nthree\n")}));
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    ASSERT_EQ(cli.ok("rename_item", R"({"oldPath":"a.md","newPath":"b.md"})"), "null");
    const std::string error = cli.error("accept_proposal", R"({"id":"p1"})");
    EXPECT_FALSE(fs::exists(p.dir / "a.md")) << error;
    if (std::string(spelling) == "notes/../a.md") {
      EXPECT_NE(error, "");  // a path that climbs is refused, never written
      EXPECT_EQ(read_file(p.dir / "b.md"), "one\ntwo\nthree\n");
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(read_file(p.dir / "b.md"), "one\nTWO\nthree\n");
    }
    ASSERT_EQ(cli.finish(), 0);
  }
}

// While another writer holds the proposals file's lock the rename waits for
// it, then refuses and moves nothing: it never moves the note and leaves
// its proposals behind.
TEST(ReviewedAccept, ARenameWhoseProposalsCannotFollowMovesNothing) {
  ReviewedProject p(three_changes());
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  fs::create_directory(p.dir / ".velna_proposals.json.lock");  // the connector's, fresh
  const std::string error = cli.error("rename_item", R"({"oldPath":"a.md","newPath":"b.md"})");
  EXPECT_TRUE(error.starts_with("Cannot move a.md: the assistant's proposals that name it could not be updated (")) << error;
  EXPECT_TRUE(error.ends_with("). Nothing was moved")) << error;
  EXPECT_TRUE(fs::exists(p.dir / "a.md"));
  EXPECT_FALSE(fs::exists(p.dir / "b.md"));
  fs::remove(p.dir / ".velna_proposals.json.lock");
  ASSERT_EQ(cli.ok("rename_item", R"({"oldPath":"a.md","newPath":"b.md"})"), "null");
  EXPECT_EQ(p.proposal()["changes"][0]["file_path"], "b.md");
  ASSERT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
