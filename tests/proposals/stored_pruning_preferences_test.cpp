// Pruning follows the preferences as stored, in a process that never asked
// for them: a fresh `velna-cli` that takes a checkpoint or thins the version
// history reads preferences.json first, and prunes nothing when it cannot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "proposals/checkpoint_store.hpp"
#include "proposals/checkpoint_take.hpp"
#include "records/preferences_records.hpp"
#include "state/app_state.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::run_cli;
using velna::testing::TempDir;

enum class Stored { Off, On, Damaged };

// A home whose preferences.json holds the pruning settings of the case.
void store_preferences(const TempDir& home, Stored stored) {
  Preferences prefs;
  prefs.checkpoint_pruning.enabled = stored == Stored::On;
  // Room for every version of the histories below, unless the defaults hold.
  if (stored == Stored::Off) prefs.version_pruning.max_versions_per_file = 100;
  home.write(".velna/preferences.json", stored == Stored::Damaged ? "{\"theme\": " : serialize_preferences_pretty(prefs));
}

struct Case {
  const char* name;
  Stored stored;
  size_t checkpoints_left;  // of 9 taken before (8 of them 10 days old) and the new one
  size_t versions_left;     // of 60 recorded just now
};

const std::vector<Case> kCases = {
    {"pruning stored off (versions: room for 100 a file)", Stored::Off, 10, 60},
    {"pruning stored on, default limits", Stored::On, 5, 50},
    {"preferences that cannot be read", Stored::Damaged, 10, 60},
};

TEST(StoredPruningPreferences, AFreshProcessPrunesCheckpointsByTheStoredSettings) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home, project;
    project.write("a.md", "a\n");
    {
      // Taken with pruning off, by a process of its own state.
      auto state = new_app_state();
      set_locked(state->root_path, std::optional<std::string>(project.str()));
      with_lock(state->preferences, [](Preferences& p) { p.checkpoint_pruning.enabled = false; });
      ::setenv("HOME", home.str().c_str(), 1);
      for (int i = 0; i < 9; ++i) ASSERT_TRUE(take_checkpoint(*state, CheckpointTrigger::Manual, std::nullopt).ok());
      auto index = load_checkpoint_index(*state);
      ASSERT_TRUE(index.ok());
      for (size_t i = 1; i < index->checkpoints.size(); ++i) index->checkpoints[i].timestamp.seconds -= 10 * 86'400;
      ASSERT_TRUE(save_checkpoint_index(*state, *index).ok());
    }
    store_preferences(home, c.stored);
    const auto run = run_cli(home.str(), {"--root", project.str(), "create_checkpoint", R"({"trigger":"manual"})"});
    ASSERT_EQ(run.status, 0) << run.err;

    auto state = new_app_state();
    set_locked(state->root_path, std::optional<std::string>(project.str()));
    auto index = load_checkpoint_index(*state);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->checkpoints.size(), c.checkpoints_left);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(project.path() / ".velna.nosync/checkpoints")) {
      files += e.path().filename() != "index.json";
    }
    EXPECT_EQ(files, c.checkpoints_left);
    if (c.stored == Stored::Damaged) {
      EXPECT_NE(run.err.find("Warning: Checkpoint pruning skipped: Failed to parse preferences"), std::string::npos)
          << run.err;
    }
  }
}

TEST(StoredPruningPreferences, AFreshProcessThinsVersionsByTheStoredSettings) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir home, project;
    project.write("a.md", "a\n");
    const auto ids = choose_version_ids(project.path(), std::vector<std::string>(60, "a.md"));
    std::vector<NewVersion> batch;
    for (int i = 0; i < 60; ++i) {
      batch.push_back(NewVersion{"a.md", ids[i], std::nullopt, "text " + std::to_string(i), VersionTrigger::SessionEnd,
                                 std::nullopt, std::nullopt});
    }
    ASSERT_TRUE(record_versions(project.path(), batch, local_user_source()).ok());
    store_preferences(home, c.stored);

    const auto run = run_cli(home.str(), {"--root", project.str(), "prune_versions_manual"});
    if (c.stored == Stored::Damaged) {
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(run.err.starts_with("Failed to parse preferences: ")) << run.err;
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("\"versions_deleted\":" + std::to_string(60 - c.versions_left) + ","), std::string::npos)
          << run.out;
    }
    auto index = load_version_index(project.path(), "a.md");
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(index->versions.size(), c.versions_left);
  }
}

}  // namespace
}  // namespace velna
