// The proposals file store: what a reload makes of the file's forms, and the
// locked read-modify-write that every change goes through.
#include <gtest/gtest.h>

#include "files/project_fixture.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "state/atomic_store.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;
using testing::write_file;

std::string proposal(const std::string& id, const std::string& status, const std::string& extra = "") {
  return "\"" + id + R"(":{"id":")" + id + R"(","description":"d","timestamp":"2025-01-01T00:00:00Z","status":")" +
         status + R"(","changes":[])" + extra + "}";
}

std::vector<std::string> corrupt_copies(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().native().starts_with(".velna_proposals.json.corrupt.")) out.push_back(read_file(e.path()));
  }
  return out;
}

struct ProposalsFile : testing::ProjectFixture {
  fs::path file = root / ".velna_proposals.json";
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto all = get_all_proposals(*state);
    for (const auto& p : *all) out.push_back(p.id);
    return out;
  }
};

// What a reload (as the queries do it) makes of each form of the file; the
// file itself is left as it is except when it is no proposals file at all.
TEST_F(ProposalsFile, ReloadForms) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> ids;
    bool file_stays;
  };
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{\"proposals\":{" + proposal("a", "pending") + "}}", {"a"}, true},
      {"one malformed proposal",
       "{\"proposals\":{" + proposal("a", "pending") + "," + R"("b":{"id":"b","description":"d"},)" +
           proposal("c", "accepted") + "}}",
       {"a", "c"}, true},
      {"bad operation name",
       "{\"proposals\":{" + proposal("a", "pending", R"(,"x":1)") + R"(,"b":{"id":"b","description":"d",)" +
           R"("timestamp":"2025-01-01T00:00:00Z","status":"pending","changes":[{"file_path":"a.md","operation":"Edit","description":"x"}]}}})",
       {"a"}, true},
      {"not JSON", "{\"proposals\": {", {}, false},
      {"empty object", "{}", {}, true},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(ids(), c.ids) << c.what;
    EXPECT_EQ(fs::exists(file), c.file_stays) << c.what;
    if (c.file_stays) {
      EXPECT_EQ(read_file(file), c.text) << c.what;
    }
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().native().find(".corrupt.") != std::string::npos) fs::remove(e.path());
    }
  }
}

// A locked change of a file with a malformed proposal keeps the original in
// the ".corrupt." copy and writes back the clean proposals, unknown members
// and statuses included.
TEST_F(ProposalsFile, ChangeOfASalvagedFileKeepsEverything) {
  const std::string text = "{\"proposals\":{" + proposal("a", "pending", R"(,"session":"s1")") + "," +
                           proposal("b", "superseded") + R"(,"bad":{"id":"bad"}},"version":3})";
  write_file(file, text);
  ASSERT_EQ(outcome(reject_proposal(*state, "a", std::string("no"))), "ok");
  EXPECT_EQ(corrupt_copies(root), std::vector<std::string>{text});
  const std::string saved = read_file(file);
  EXPECT_NE(saved.find("\"session\": \"s1\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"status\": \"superseded\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"version\": 3"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"rejection_reason\": \"no\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"bad\""), std::string::npos);
}

// A file that exists but cannot be read is never replaced by a change.
TEST_F(ProposalsFile, UnreadableFileIsNeverOverwritten) {
  const std::string text = "{\"proposals\":{" + proposal("a", "pending") + "} \xFF}";
  write_file(file, text);
  EXPECT_EQ(outcome(reject_proposal(*state, "a", std::nullopt)).rfind("Failed to read proposals: ", 0), 0u);
  EXPECT_EQ(read_file(file), text);
}

// The change waits for the connector's lock and gives up after 10 s without
// touching the file; without a project it answers "No project open".
TEST_F(ProposalsFile, LockAndProjectErrors) {
  write_file(file, "{\"proposals\":{" + proposal("a", "pending") + "}}");
  const std::string before = read_file(file);
  fs::create_directory(lock_path_for(file));
  EXPECT_EQ(outcome(reject_proposal(*state, "a", std::nullopt)).rfind("Timed out waiting for lock on ", 0), 0u);
  EXPECT_EQ(read_file(file), before);
  fs::remove(lock_path_for(file));

  auto closed = new_app_state();
  EXPECT_EQ(outcome(reject_proposal(*closed, "a", std::nullopt)), "No project open");
}

}  // namespace
}  // namespace velna
