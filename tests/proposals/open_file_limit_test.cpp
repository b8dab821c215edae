// Changes of thousands of files at a low limit of open files: `velna-cli`
// runs with its soft and hard limits at 256 (so it cannot raise them), and an
// accept, a checkpoint taken and restored, and the sweep of a wide project at
// its opening must each finish whole, however many files they touch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_names.hpp"
#include "proposals/proposals_file.hpp"
#include "records/json/value_reader.hpp"
#include "state/app_state.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::read_file;
using velna::testing::TempDir;

constexpr int kFiles = 2'000;
const std::vector<std::string> kLowLimit = {"prlimit", "--nofile=256:256"};

std::string rel_of(int i) { return "f" + std::to_string(i / 100) + "/n" + std::to_string(i) + ".md"; }
std::string text_of(const std::string& kind, int i) { return kind + " text of note " + std::to_string(i) + "\n"; }

struct AtALowOpenFileLimit : ::testing::Test {
  TempDir home, project;

  AtALowOpenFileLimit() {
    for (int i = 0; i < kFiles; ++i) project.write(rel_of(i), text_of("old", i));
  }

  // The project open in velna-cli --script at the low limit.
  std::unique_ptr<CliSession> session() const {
    return std::make_unique<CliSession>(home.str(), std::vector<std::string>{"--root", project.str()}, kLowLimit);
  }

  void add_proposal_of_edits(const std::string& id, const std::string& kind) const {
    Proposal p;
    p.id = id;
    p.description = "edits every note";
    p.timestamp = utc_now();
    for (int i = 0; i < kFiles; ++i) {
      p.changes.push_back(FileChange{rel_of(i), std::nullopt, FileOperation::Edit, "edit", text_of(kind, i), {}, {}});
    }
    auto state = new_app_state();
    set_locked(state->root_path, std::optional<std::string>(project.str()));
    ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
                  set.proposals[id] = p;
                  return ProposalsChange::Save;
                }).ok());
  }

  // Every note holds the kind's text, and its history keeps the text it had
  // before as a readable version.
  void expect_notes(const std::string& kind, const std::string& kept_kind) const {
    int wrong = 0, unkept = 0;
    for (int i = 0; i < kFiles; ++i) {
      if (read_file(project.path() / rel_of(i)) != text_of(kind, i)) ++wrong;
      const auto index = load_version_index(project.path(), rel_of(i));
      const std::string kept = compute_content_hash(text_of(kept_kind, i));
      bool found = false;
      for (const auto& v : index.ok() ? index->versions : std::vector<FileVersion>{}) {
        if (v.content_hash == kept || v.before_content_hash == kept) found = true;
      }
      const auto stored = read_content(project.path(), kept);
      if (!found || !stored.ok() || *stored != text_of(kept_kind, i)) ++unkept;
    }
    EXPECT_EQ(wrong, 0) << "notes without the " << kind << " text";
    EXPECT_EQ(unkept, 0) << "notes whose " << kept_kind << " text is not kept";
  }
};

std::string ok_value(const std::string& reply) {
  EXPECT_TRUE(reply.starts_with("{\"ok\":")) << reply;
  return reply.starts_with("{\"ok\":") ? reply.substr(6, reply.size() - 7) : std::string();
}

TEST_F(AtALowOpenFileLimit, AnAcceptOfThousandsOfFilesIsWholeWithItsHistory) {
  add_proposal_of_edits("p1", "new");
  auto cli = session();
  ok_value(cli->call("accept_proposal", R"({"id":"p1"})"));
  EXPECT_NE(ok_value(cli->call("get_proposal", R"({"id":"p1"})")).find("\"status\":\"accepted\""), std::string::npos);
  EXPECT_EQ(cli->finish(), 0);
  EXPECT_EQ(cli->stderr_text().find("Too many open files"), std::string::npos) << cli->stderr_text();
  expect_notes("new", "old");
}

TEST_F(AtALowOpenFileLimit, ACheckpointOfThousandsOfFilesIsTakenAndRestored) {
  auto cli = session();
  const std::string taken = ok_value(cli->call("create_checkpoint", R"({"trigger":"manual"})"));
  EXPECT_NE(taken.find("\"file_count\":" + std::to_string(kFiles)), std::string::npos) << taken;
  const auto checkpoint = json::parse_value(taken);
  ASSERT_TRUE(checkpoint.ok() && checkpoint->is_object());
  const std::string id = checkpoint->at("id").get<std::string>();

  for (int i = 0; i < kFiles; ++i) velna::testing::write_file(project.path() / rel_of(i), text_of("changed", i));
  const auto restore = json::parse_value(ok_value(cli->call("restore_to_checkpoint", "{\"checkpointId\":\"" + id + "\"}")));
  ASSERT_TRUE(restore.ok() && restore->is_object());
  const std::string proposal = restore->at("id").get<std::string>();
  ok_value(cli->call("accept_proposal", "{\"id\":\"" + proposal + "\"}"));
  EXPECT_EQ(cli->finish(), 0);
  EXPECT_EQ(cli->stderr_text().find("Too many open files"), std::string::npos) << cli->stderr_text();
  expect_notes("old", "changed");
}

// More folders than the limit of open files, each with a temp file a killed
// save left a while ago: the sweep at the opening reaches every one.
TEST_F(AtALowOpenFileLimit, OpeningAWideProjectSweepsEveryFolder) {
  std::vector<fs::path> temps;
  for (int i = 0; i < 600; ++i) {
    const std::string folder = "wide/w" + std::to_string(i) + "/";
    temps.push_back(project.write(folder + document_temp_name("doc.md", 4242, i, 255), "cut short"));
    velna::testing::set_age_seconds(temps.back(), 120);
  }
  auto cli = session();
  EXPECT_EQ(cli->finish(), 0);  // after the background sweep
  int left = 0;
  for (const auto& t : temps) left += fs::exists(t);
  EXPECT_EQ(left, 0) << cli->stderr_text().substr(0, 2000);
}

}  // namespace
}  // namespace velna
