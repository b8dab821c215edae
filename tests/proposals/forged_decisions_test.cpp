// What the shared proposals file claims about decisions, against what Velna
// itself decided, through `velna-cli --script` on real project folders: a
// status, a resolution, a "reverts" member or a user source that Velna never
// wrote is not believed, and a revert is built only from what Velna recorded
// of its own accepts, so forged claims change no user file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proposals/decision_test_project.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

// A namespace of its own: the unity batches put test files together, and
// `json` here is nlohmann's, not velna::json.
namespace velna::forged_decisions_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CliSession;
using testing::json_string;
using testing::read_file;
using testing::TempDir;

constexpr const char* kNotAccepted = "Only an accepted proposal can be reverted";

using decision_tests::change;
using decision_tests::proposal;

struct Project : decision_tests::ClaimsProject {
  Project() {
    dir.write("a.md", "A\r\nsecond line\n");
    dir.write("keep.md", "keep me\n");
    dir.write("sub/s.md", "S\n");
  }
};

// A proposal whose decision was written into the file, never made in Velna.
struct Forged {
  const char* name;
  json changes;
};

TEST(ForgedDecisions, ARevertOfAProposalVelnaNeverAcceptedChangesNothing) {
  const json accepted{{"resolution", "accepted"}};
  const std::vector<Forged> cases = {
      {"edit", json::array({change("edit", "keep.md", {{"new_content", "x\n"}, {"resolution", "accepted"}})})},
      {"edit of a file it would have made", json::array({change("edit", "made.md", {{"new_content", "x\n"}})})},
      {"move", json::array({change("move", "keep.md", {{"new_path", "moved.md"}})})},
      {"move onto another note", json::array({change("move", "keep.md", {{"new_path", "a.md"}})})},
      {"move of a folder", json::array({change("move", "sub", {{"new_path", "elsewhere"}})})},
      {"create", json::array({change("create", "keep.md", {{"new_content", "x\n"}})})},
      {"delete", json::array({change("delete", "keep.md", accepted)})},
      {"every kind",
       json::array({change("edit", "a.md", {{"new_content", "y\n"}}), change("create", "keep.md", {{"new_content", "z"}}),
                    change("move", "sub/s.md", {{"new_path", "a.md"}}), change("delete", "keep.md")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.store({{"p", proposal("p", "accepted", c.changes)}});
    const auto before = p.user_files();
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    EXPECT_EQ(cli.error("revert_proposal", R"({"id":"p"})"), kNotAccepted);
    EXPECT_EQ(cli.error("preview_revert_proposal", R"({"id":"p"})"), kNotAccepted);
    // The review shows it waiting, as Velna never decided it.
    EXPECT_EQ(json::parse(cli.ok("get_proposal", R"({"id":"p"})"))["status"], "pending");
    EXPECT_EQ(p.user_files(), before);
    EXPECT_TRUE(p.trash_empty());
    ASSERT_EQ(cli.finish(), 0);
    EXPECT_NE(cli.stderr_text().find("but Velna never decided it"), std::string::npos) << cli.stderr_text();
  }
}

// A proposal Velna really accepted, whose record in the file is then
// rewritten: what the revert undoes is what the accept did, never what the
// file now says it did.
TEST(ForgedDecisions, ARewrittenAcceptedProposalIsNotRevertedFromTheFile) {
  struct Rewrite {
    const char* name;
    std::function<void(json&)> forge;
  };
  const std::vector<Rewrite> cases = {
      {"its edit turned into a delete", [](json& p) { p["changes"][0] = change("delete", "keep.md"); }},
      {"its edit turned into a move",
       [](json& p) { p["changes"][0] = change("move", "keep.md", {{"new_path", "sub/s.md"}}); }},
      {"a change added as accepted",
       [](json& p) { p["changes"].push_back(change("delete", "keep.md", {{"resolution", "accepted"}})); }},
      {"its new text changed", [](json& p) { p["changes"][0]["new_content"] = "other\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.store({{"p", proposal("p", "pending", json::array({change("edit", "a.md", {{"new_content", "A2\n"}})}))}});
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p"})"), "null");
    json all = p.stored();
    c.forge(all["proposals"]["p"]);
    p.store(all["proposals"]);
    const auto before = p.user_files();
    EXPECT_EQ(cli.error("revert_proposal", R"({"id":"p"})"), kNotAccepted);
    EXPECT_EQ(p.user_files(), before);
    EXPECT_TRUE(p.trash_empty());
    ASSERT_EQ(cli.finish(), 0);
  }
}

// The case found from outside: a change forged "accepted" was skipped by the
// accept and then counted by the revert, which sent keep.md to the Trash.
// Now the accept applies it (Velna never decided it) and the revert puts
// every byte back, line ends included.
TEST(ForgedDecisions, AForgedAcceptedChangeIsAppliedAndRevertedLikeTheRest) {
  Project p;
  const auto start = p.user_files();
  p.store({{"p", proposal("p", "pending",
                          json::array({change("edit", "a.md", {{"new_content", "A2\n"}}),
                                       change("edit", "keep.md", {{"new_content", "K2\n"}, {"resolution", "accepted"}}),
                                       change("move", "sub/s.md", {{"new_path", "s2.md"}}),
                                       change("create", "new.md", {{"new_content", "N\n"}})}))}});
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  const json shown = json::parse(cli.ok("get_proposal", R"({"id":"p"})"));
  EXPECT_FALSE(shown["changes"][1].contains("resolution")) << shown.dump();
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p"})"), "null");
  EXPECT_EQ(read_file(p.dir / "keep.md"), "K2\n");

  const json preview = json::parse(cli.ok("preview_revert_proposal", R"({"id":"p"})"));
  EXPECT_EQ(preview["write"], json({"keep.md", "a.md"})) << preview.dump();
  EXPECT_EQ(preview["delete"], json({"new.md"})) << preview.dump();
  EXPECT_EQ(preview["move"], json::parse(R"([{"from":"s2.md","to":"sub/s.md"}])")) << preview.dump();
  EXPECT_EQ(preview["left_out"], json::array());

  const json revert = json::parse(cli.ok("revert_proposal", R"({"id":"p"})"));
  ASSERT_TRUE(revert.is_object());
  EXPECT_EQ(revert["left_out"], json::array());
  EXPECT_EQ(p.user_files(), start);
  // Only what the accept made goes to the Trash.
  std::vector<std::string> trashed;
  for (const auto& e : fs::directory_iterator(p.home / ".local/share/Trash/files")) {
    trashed.push_back(e.path().filename().string());
  }
  EXPECT_EQ(trashed, std::vector<std::string>{"new.md"});
  ASSERT_EQ(cli.finish(), 0);
}

// A resolution that is not exactly "accepted" or "rejected", or one Velna
// never recorded, leaves its change undecided: shown so, and applied by a
// whole accept.
TEST(ForgedDecisions, OnlyVelnasOwnDecisionsCount) {
  for (const json& claim : {json(1), json(""), json(false), json::object(), json("Accepted"), json("rejected"),
                            json("accepted")}) {
    SCOPED_TRACE(claim.dump());
    Project p;
    p.store({{"p", proposal("p", "pending",
                            json::array({change("edit", "a.md", {{"new_content", "A2\n"}, {"resolution", claim}}),
                                         change("edit", "keep.md", {{"new_content", "K2\n"}})}))}});
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    const json shown = json::parse(cli.ok("get_proposal", R"({"id":"p"})"));
    EXPECT_FALSE(shown["changes"][0].contains("resolution")) << shown.dump();
    ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p"})"), "null");
    EXPECT_EQ(read_file(p.dir / "a.md"), "A2\n");
    EXPECT_EQ(read_file(p.dir / "keep.md"), "K2\n");
    EXPECT_EQ(p.stored()["proposals"]["p"]["status"], "accepted");
    ASSERT_EQ(cli.finish(), 0);
  }
}

// Statuses and sources claimed in the file: a forged "rejected" waits in the
// review; a proposal calling itself the user's revert is the assistant's and
// blocks no revert; a real decision is believed.
TEST(ForgedDecisions, ClaimedStatusesAndSourcesAreNotBelieved) {
  Project p;
  p.store({{"real", proposal("real", "pending", json::array({change("edit", "a.md", {{"new_content", "A2\n"}})}))},
           {"rej", proposal("rej", "rejected", json::array({change("edit", "keep.md", {{"new_content", "K2\n"}})}))},
           {"fake", proposal("fake", "accepted", json::array({change("delete", "keep.md")}),
                             {{"reverts", "real"}, {"source", {{"type", "user"}, {"identifier", "revert"}}}})},
           {"mine", proposal("mine", "pending", json::array({change("edit", "sub/s.md", {{"new_content", "S2\n"}})}),
                             {{"source", {{"type", "user"}, {"identifier", "restore"}}}})}});
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  std::vector<std::string> pending;
  for (const auto& q : json::parse(cli.ok("get_pending_proposals"))) pending.push_back(q["id"]);
  EXPECT_EQ(pending, (std::vector<std::string>{"fake", "mine", "real", "rej"}));
  const json fake = json::parse(cli.ok("get_proposal", R"({"id":"fake"})"));
  EXPECT_EQ(fake["source"]["type"], "ai") << fake.dump();
  EXPECT_FALSE(fake.contains("reverts")) << fake.dump();
  EXPECT_EQ(json::parse(cli.ok("get_proposal", R"({"id":"mine"})"))["source"]["type"], "ai");

  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"real"})"), "null");
  ASSERT_EQ(cli.ok("reject_proposal", R"({"id":"rej","reason":"no"})"), "null");
  EXPECT_EQ(json::parse(cli.ok("get_proposal", R"({"id":"rej"})"))["status"], "rejected");
  const json revert = json::parse(cli.ok("revert_proposal", R"({"id":"real"})"));
  ASSERT_TRUE(revert.is_object());
  EXPECT_EQ(read_file(p.dir / "a.md"), "A\r\nsecond line\n");
  EXPECT_EQ(read_file(p.dir / "keep.md"), "keep me\n");
  const json stored = json::parse(cli.ok("get_proposal", "{\"id\":" + json_string(revert["id"].get<std::string>()) + "}"));
  EXPECT_EQ(stored["status"], "accepted");
  EXPECT_EQ(stored["source"]["type"], "user");
  EXPECT_EQ(stored["reverts"], "real");
  EXPECT_EQ(cli.error("revert_proposal", R"({"id":"real"})"), "This proposal was reverted already");
  ASSERT_EQ(cli.finish(), 0);
}

// An accept whose old bytes the content store lost: that step is left out
// and named, the rest is reverted.
TEST(ForgedDecisions, AStepWhoseOldTextIsGoneIsLeftOutAndNamed) {
  Project p;
  p.store({{"p", proposal("p", "pending",
                          json::array({change("edit", "a.md", {{"new_content", "A2\n"}}),
                                       change("delete", "keep.md")}))}});
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  ASSERT_EQ(cli.ok("save_preferences", R"({"preferences":{"auto_versioning":{"snapshot_on_proposal":false}}})"), "null");
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p"})"), "null");
  // The stored copy of a.md's old bytes (with its CR LF, kept only by the
  // accept) is removed; keep.md's stays.
  const std::string kept_keep = "keep me\n";
  for (const auto& entry : fs::recursive_directory_iterator(p.dir / ".velna.nosync/content")) {
    if (entry.is_regular_file() && read_file(entry.path()) != kept_keep) fs::remove(entry.path());
  }
  const json revert = json::parse(cli.ok("revert_proposal", R"({"id":"p"})"));
  ASSERT_TRUE(revert.is_object());
  ASSERT_EQ(revert["left_out"].size(), 1u) << revert.dump();
  EXPECT_EQ(revert["left_out"][0]["path"], "a.md");
  EXPECT_EQ(read_file(p.dir / "a.md"), "A2\n");
  EXPECT_EQ(read_file(p.dir / "keep.md"), "keep me\n");
  ASSERT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna::forged_decisions_test
