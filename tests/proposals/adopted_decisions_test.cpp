// A project an earlier version decided proposals in, opened by this one
// through `velna-cli --script` on real project folders: the decisions the
// file held at that first open are kept; claims written later, claims in a
// project this version opened first, and a damaged record of what was taken
// over count for nothing; and a revert never acts on what was taken over.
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
namespace velna::adopted_decisions_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CliSession;
using testing::json_string;
using testing::read_file;
using testing::TempDir;

using decision_tests::change;
using decision_tests::proposal;

const json kRejected{{"resolution", "rejected"}};

// What an earlier version left: its decisions in the file, the files as its
// accepts made them.
json earlier_decisions() {
  return {{"acc", proposal("acc", "accepted",
                           json::array({change("edit", "a.md", {{"new_content", "A2\n"}}),
                                        change("delete", "gone.md")}))},
          {"rej", proposal("rej", "rejected", json::array({change("edit", "keep.md", {{"new_content", "K2\n"}})}))},
          {"mixed", proposal("mixed", "accepted",
                             json::array({change("edit", "sub/s.md", {{"new_content", "S2\n"}, {"resolution", "accepted"}}),
                                          change("delete", "keep.md", kRejected)}))},
          {"part", proposal("part", "pending",
                            json::array({change("edit", "b.md", {{"new_content", "B2\n"}, {"resolution", "accepted"}}),
                                         change("edit", "keep.md", {{"new_content", "K3\n"}})}))},
          {"wait", proposal("wait", "pending", json::array({change("edit", "keep.md", {{"new_content", "K4\n"}})}))}};
}

struct Project : decision_tests::ClaimsProject {
  Project() {
    dir.write("a.md", "A2\n");
    dir.write("b.md", "B2\n");
    dir.write("keep.md", "keep me\n");
    dir.write("sub/s.md", "S2\n");
  }
  // A data folder as an earlier version leaves it: its history, no decisions.
  void earlier_data_folder() const { dir.write(".velna.nosync/versions/a.md/index.json", "{\"versions\":[]}"); }
};

// Each proposal's status and its changes' resolutions ("-" undecided), as
// the review shows them.
std::map<std::string, std::string> decisions_shown(CliSession& cli) {
  std::map<std::string, std::string> out;
  for (const char* id : {"acc", "rej", "mixed", "part", "wait"}) {
    const json p = json::parse(cli.ok("get_proposal", std::string("{\"id\":\"") + id + "\"}"));
    std::string text = p["status"].get<std::string>();
    for (const auto& c : p["changes"]) text += " " + (c.contains("resolution") ? c["resolution"].get<std::string>() : "-");
    out[id] = text;
  }
  return out;
}

const std::map<std::string, std::string> kKept = {{"acc", "accepted - -"},
                                                  {"rej", "rejected -"},
                                                  {"mixed", "accepted accepted rejected"},
                                                  {"part", "pending accepted -"},
                                                  {"wait", "pending -"}};
const std::map<std::string, std::string> kNoneKept = {{"acc", "pending - -"},
                                                      {"rej", "pending -"},
                                                      {"mixed", "pending - -"},
                                                      {"part", "pending - -"},
                                                      {"wait", "pending -"}};

TEST(AdoptedDecisions, OnlyTheDecisionsOfAnEarlierVersionAtTheFirstOpenAreKept) {
  struct Case {
    const char* name;
    std::function<void(Project&)> before;  // the project as the open finds it
    std::map<std::string, std::string> shown;
  };
  const std::vector<Case> cases = {
      {"upgraded from an earlier version", [](Project& p) { p.earlier_data_folder(); }, kKept},
      {"a legacy data folder", [](Project& p) { p.dir.write(".velna/versions/a.md/index.json", "{}"); }, kKept},
      {"a new project with decisions already in its file", [](Project&) {}, kNoneKept},
      {"a damaged record of what was taken over",
       [](Project& p) {
         p.earlier_data_folder();
         p.dir.write(".velna.nosync/decisions/adopted.json", "{\"proposals\":{\"acc\":{\"status\":\"yes\"}}");
       },
       kNoneKept},
      {"a record of the wrong shape",
       [](Project& p) {
         p.earlier_data_folder();
         p.dir.write(".velna.nosync/decisions/adopted.json", "{\"proposals\":[\"acc\",\"rej\"]}");
       },
       kNoneKept},
      {"a folder in the record's place",
       [](Project& p) {
         p.earlier_data_folder();
         fs::create_directories(p.dir / ".velna.nosync/decisions/adopted.json");
       },
       kNoneKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    p.store(earlier_decisions());
    c.before(p);
    const std::string record_before =
        fs::is_regular_file(p.dir / ".velna.nosync/decisions/adopted.json")
            ? read_file(p.dir / ".velna.nosync/decisions/adopted.json")
            : std::string();
    const auto files = p.user_files();
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    EXPECT_EQ(decisions_shown(cli), c.shown);
    // A record already there is never replaced, damaged or not.
    if (!record_before.empty()) {
      EXPECT_EQ(read_file(p.dir / ".velna.nosync/decisions/adopted.json"), record_before);
    }
    EXPECT_EQ(p.user_files(), files);
    ASSERT_EQ(cli.finish(), 0);
  }
}

// Claims written into the file after the first open are never taken over,
// whether that open took over an earlier version's decisions or nothing.
TEST(AdoptedDecisions, AClaimWrittenAfterTheFirstOpenIsNotKept) {
  for (const bool upgraded : {true, false}) {
    SCOPED_TRACE(upgraded ? "upgraded" : "new");
    Project p;
    json all = earlier_decisions();
    all["wait2"] = proposal("wait2", "pending", json::array({change("edit", "b.md", {{"new_content", "B3\n"}})}));
    p.store(all);
    if (upgraded) p.earlier_data_folder();
    {
      CliSession cli(p.home.str());
      ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
      ASSERT_EQ(cli.finish(), 0);
    }
    ASSERT_TRUE(fs::is_regular_file(p.dir / ".velna.nosync/decisions/adopted.json"));
    // The data folder fills as the project is used (a version saved).
    p.earlier_data_folder();
    all["wait2"]["status"] = "accepted";
    all["wait"]["changes"][0]["resolution"] = "rejected";
    all["rej"]["status"] = "accepted";           // a decision turned over
    all["acc"]["changes"][0]["new_content"] = "other\n";  // what was accepted rewritten
    p.store(all);
    CliSession cli(p.home.str());
    ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
    auto expected = upgraded ? kKept : kNoneKept;
    expected["rej"] = "pending -";
    expected["acc"] = "pending - -";
    EXPECT_EQ(decisions_shown(cli), expected);
    EXPECT_EQ(json::parse(cli.ok("get_proposal", R"({"id":"wait2"})"))["status"], "pending");
    ASSERT_EQ(cli.finish(), 0);
  }
}

// An accept taken over has nothing to undo it by: the revert changes no
// file and names what it leaves out; what this version accepted of the same
// proposal is reverted as usual.
TEST(AdoptedDecisions, ARevertNeverUndoesAnAcceptTakenOver) {
  Project p;
  p.store(earlier_decisions());
  p.earlier_data_folder();
  const auto files = p.user_files();
  CliSession cli(p.home.str());
  ASSERT_EQ(cli.ok("set_root_path", p.root_arg()), "null");
  const std::string refused =
      "This proposal cannot be reverted: it was accepted by an earlier version of Velna, which kept no record to "
      "undo it by (left out: a.md, gone.md)";
  EXPECT_EQ(cli.error("preview_revert_proposal", R"({"id":"acc"})"), refused);
  EXPECT_EQ(cli.error("revert_proposal", R"({"id":"acc"})"), refused);
  EXPECT_EQ(cli.error("revert_proposal", R"({"id":"mixed"})"),
            "This proposal cannot be reverted: it was accepted by an earlier version of Velna, which kept no record to "
            "undo it by (left out: sub/s.md)");
  EXPECT_EQ(p.user_files(), files);
  EXPECT_TRUE(p.trash_empty());

  // "part": its first change was accepted before, the second now.
  ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"part"})"), "null");
  EXPECT_EQ(read_file(p.dir / "keep.md"), "K3\n");
  const json preview = json::parse(cli.ok("preview_revert_proposal", R"({"id":"part"})"));
  EXPECT_EQ(preview["write"], json({"keep.md"})) << preview.dump();
  ASSERT_EQ(preview["left_out"].size(), 1u) << preview.dump();
  EXPECT_EQ(preview["left_out"][0]["path"], "b.md");
  const json revert = json::parse(cli.ok("revert_proposal", R"({"id":"part"})"));
  ASSERT_TRUE(revert.is_object());
  ASSERT_EQ(revert["left_out"].size(), 1u) << revert.dump();
  EXPECT_EQ(revert["left_out"][0]["path"], "b.md");
  EXPECT_EQ(p.user_files(), files);
  ASSERT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna::adopted_decisions_test
