// What opening a project clears away, driven through `velna-cli --script`:
// staging folders and temp files that killed processes left, but only those
// no running change names and old enough that nobody still writes them.
#include <gtest/gtest.h>

#include <filesystem>

#include "state/change_journal.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::path_arg;
using velna::testing::set_age_seconds;
using velna::testing::TempDir;

TEST(OpeningAProject, SweepsOnlyWhatNoRunningChangeUses) {
  TempDir home, project;
  const fs::path staging = project.path() / ".velna_staging";
  const auto old_staging = project.mkdir(".velna_staging/old");
  project.write(".velna_staging/old/0.staged", "x");
  const auto young_staging = project.mkdir(".velna_staging/young");
  const auto live_staging = project.mkdir(".velna_staging/live");
  const std::string tag = ".tmp.velna-0123456789abcdef.";
  const auto old_temp = project.write("notes/.a.md" + tag + "4242.1", "x");
  const auto old_root_temp = project.write(".b.md" + tag + "4242.2", "x");
  const auto young_temp = project.write(".c.md" + tag + "4242.3", "x");
  const auto visible = project.write("d.md.tmp.4242.4", "x");  // not a name this program writes
  const auto look_alike = project.write("notes/.e.md.tmp.4242.6", "x");  // nor this one: no mark
  const auto blob_temp = project.write(".velna.nosync/content/" + std::string(64, 'a') + ".md.tmp.4242.5", "x");
  for (const auto& p : {old_staging, live_staging, old_root_temp, visible, look_alike, blob_temp, old_temp}) {
    set_age_seconds(p, 120);
  }

  // This process runs an accept of proposal "live": its record is held.
  IntentRecord running;
  running.owner_pid = ::getpid();
  running.proposal_id = "live";
  running.staging = "live";
  auto dir = open_project_dir(project.path());
  ASSERT_TRUE(dir.ok());
  auto held = open_journal_entry(*dir);
  ASSERT_TRUE(held.ok()) << held.error();
  ASSERT_TRUE(write_journal_entry(*held, running, false).ok());

  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("set_root_path", path_arg(project.str())), "null");
  cli.finish();
  EXPECT_FALSE(fs::exists(old_staging));
  EXPECT_TRUE(fs::exists(young_staging));
  EXPECT_TRUE(fs::exists(live_staging));
  EXPECT_TRUE(fs::exists(project.path() / ".velna.nosync/journal" / held->name)) << "a running change's record was taken";
  EXPECT_FALSE(fs::exists(old_root_temp));
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(young_temp));
  EXPECT_TRUE(fs::exists(visible));
  EXPECT_TRUE(fs::exists(look_alike));
  EXPECT_FALSE(fs::exists(blob_temp));
  const std::string err = cli.stderr_text();
  EXPECT_NE(err.find("Cleaned stale staging folder: " + old_staging.string()), std::string::npos) << err;
  close_journal_entry(*held);
}

}  // namespace
}  // namespace velna
