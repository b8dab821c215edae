// Rebuilds of the shared graph: the background rebuild that finds another
// project opened, the queue of background rebuilds, and saves that could not
// be written being retried.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "commands/graph_bodies.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_rebuild.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_store.hpp"
#include "support/background.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::TempDir;

struct Rebuilds : ::testing::Test {
  TempDir root;
  std::unique_ptr<AppState> state = new_app_state();
  std::atomic<int> announced{0};

  Rebuilds() {
    root.write("a.md", "[[b]]\n");
    root.write("b.md", "# B\n");
    set_locked(state->root_path, std::optional<std::string>(root.str()));
  }
  std::function<void()> announce() {
    return [this] { ++announced; };
  }
  void wait() { ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30))); }
};

TEST_F(Rebuilds, WithoutAProjectNothingStarts) {
  auto empty = new_app_state();
  EXPECT_EQ(start_graph_rebuild(*empty, announce()).error(), "No root path set");
  EXPECT_EQ(rebuild_graph_index(*empty).error(), "No root path set");
}

TEST_F(Rebuilds, ForegroundRebuildAnswersWhatItSwappedIn) {
  auto built = rebuild_graph_index(*state);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(json::to_compact(*built), json::to_compact(copy_locked(*state->graph_index)));
  EXPECT_EQ(built->backlinks.at("b.md").size(), 1u);
  EXPECT_TRUE(fs::exists(root / ".velna.nosync/graph_index.json"));
}

// Another project is opened while the build runs: the generation moves under
// the graph lock, so the rebuild drops its result even at the very swap.
TEST_F(Rebuilds, AnotherProjectOpenedMeanwhileDiscardsTheResult) {
  std::vector<std::string> logged;
  std::mutex log_mutex;
  set_log_sink([&](const LogRecord& r) {
    std::lock_guard lock(log_mutex);
    logged.emplace_back(std::string(r.target) + ": " + std::string(r.message));
  });
  GraphIndex opened = default_graph_index();
  opened.updated_at = "the other project";
  {
    std::lock_guard lock(state->graph_index->mutex);
    ASSERT_TRUE(start_graph_rebuild(*state, announce()).ok());
    state->graph_index->value = opened;  // what opening a project does, under the same lock
    state->project_generation->fetch_add(1);
  }
  wait();
  set_log_sink({});
  EXPECT_EQ(copy_locked(*state->graph_index).updated_at, "the other project");
  EXPECT_EQ(announced.load(), 0);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"velna_lib::graph::index: Graph rebuild: project changed, discarding results"}));
}

TEST_F(Rebuilds, OneRunsAndOneMoreWaits) {
  {
    std::lock_guard lock(state->graph_index->mutex);  // keeps the first from finishing
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(start_graph_rebuild(*state, announce()).ok());
  }
  wait();
  EXPECT_EQ(announced.load(), 2);
  EXPECT_EQ(copy_locked(*state->graph_index).backlinks.at("b.md").size(), 1u);
  {
    std::lock_guard lock(state->graph_jobs->mutex);
    EXPECT_FALSE(state->graph_jobs->rebuild_running);
  }
  ASSERT_TRUE(start_graph_rebuild(*state, announce()).ok());  // free again
  wait();
  EXPECT_EQ(announced.load(), 3);
}

TEST_F(Rebuilds, AChangeQueuedWhileTheGraphIsBusyIsSeenByTheNextRead) {
  // A hook that finds the graph locked queues its change and returns; a read
  // that follows must see it, even when the saver has not run yet.
  for (int i = 0; i < 50; ++i) {
    const std::string key = "note-" + std::to_string(i) + ".md";
    {
      std::lock_guard busy(state->graph_index->mutex);
      change_graph_then_save(*state, root.path(), [key](GraphIndex& g, const fs::path&) {
        g.files[key] = placeholder_graph_entry("markdown");
        return true;
      });
    }
    EXPECT_EQ(get_graph_index(*state).files.count(key), 1u) << key;
  }
  wait();
}

TEST(GraphSaves, AFailedSaveIsRetriedAtTheNextChange) {
  TempDir root;
  const fs::path data = root / ".velna.nosync";
  const fs::path file = data / "graph_index.json";
  GraphIndex g = default_graph_index();
  velna::testing::write_file(data, "not a folder");
  EXPECT_TRUE(save_graph_index(root.path(), g).ok());  // the quick write only warns
  EXPECT_TRUE(graph_save_pending(root.path()));

  fs::remove(data);
  ASSERT_TRUE(save_graph_index_after_change(root.path(), g, false).ok());  // nothing changed, but pending
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(graph_save_pending(root.path()));
  fs::remove(file);
  ASSERT_TRUE(save_graph_index_after_change(root.path(), g, false).ok());
  EXPECT_FALSE(fs::exists(file));  // nothing to do
}

}  // namespace
}  // namespace velna
