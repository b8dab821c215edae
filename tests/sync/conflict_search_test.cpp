// Search by meaning and related files leave a sync client's conflict copy
// out while it waits for its review, with the real engine and the
// bag-of-words stand-in model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "semantic/model_fixture.hpp"
#include "semantic/semantic_status.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

using testing::CliSession;

// Both copies hold the words of the query just as pets.md does, so they would rank well if they
// were searched. Only their names can be the reason they are left out.
TEST(ConflictSearch, ACopyIsNeverFoundByMeaning) {
  // Set before the session is made, which needs the model from this folder.
  setenv("VELNA_RESOURCE_DIR", testing::stand_in_resources("bag_of_words").c_str(), 1);
  testing::TempDir home, project;
  project.write("pets.md", "# Pets\nthe cat and the dog are pets\n");
  project.write("pets.sync-conflict-20261218-101010-ABCDEFG.md", "# Pets\nthe cat and the dog are pets at home\n");
  project.write("pets (Ann's conflicted copy 2026-12-18).md", "# Pets\nthe cat and the dog are good pets\n");
  project.write("space.md", "# Space\nrockets orbit the moon\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", testing::path_arg(project.str())), "null");
  cli.ok("ensure_model_available");
  ASSERT_EQ(cli.ok("rebuild_semantic_index"), "null");
  // The search waits until the index is idle; otherwise a copy could be absent only because it was
  // not indexed yet.
  ASSERT_EQ(testing::wait_until_settled(cli)["status"], "Idle");
  const auto rows = nlohmann::json::parse(cli.ok("semantic_search", R"({"query":"cat dog pets"})"));
  std::vector<std::string> files;
  for (const auto& r : rows) files.push_back(r["file_path"]);
  EXPECT_EQ(files.front(), "pets.md");
  for (const auto& f : files) EXPECT_EQ(f.find("conflict"), std::string::npos) << f;
  // The limit of 10 is above the four files of the project, so it cannot be what hides a copy.
  const auto related = nlohmann::json::parse(cli.ok("get_related_files", R"({"filePath":"space.md","maxResults":10})"));
  for (const auto& r : related) EXPECT_EQ(r["file_path"].get<std::string>().find("conflict"), std::string::npos) << r;
  EXPECT_EQ(cli.finish(), 0);
  // The environment belongs to the whole test program, so a later test would otherwise still see
  // this folder.
  unsetenv("VELNA_RESOURCE_DIR");
}

}  // namespace
}  // namespace velna
