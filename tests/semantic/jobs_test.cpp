// The semantic jobs' work in process, on the bag-of-words stand-in: status
// marking and settling, the paths an update or the hot queue may read, the
// generation that makes a job discard its results, updates that run side by
// side, and renames made while a full rebuild runs.
#include <gtest/gtest.h>

#include <thread>

#include "model_fixture.hpp"
#include "records/semantic_records.hpp"
#include "semantic/binary_stores.hpp"
#include "semantic/full_rebuild.hpp"
#include "semantic/incremental_update.hpp"
#include "semantic/index_file.hpp"
#include "semantic/rename_upkeep.hpp"
#include "semantic/semantic_state.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::stand_in_model_dir;
using testing::TempDir;

// The JSON shows only the status, the two progress numbers and the error, so the job count and the
// full-rebuild flag are appended to let one string comparison cover them too. The status is copied
// once, so all the parts come from the same moment.
std::string status_of(AppState& s) {
  const auto st = copy_locked(*s.semantic_status);
  return serialize_semantic_index_status(st) + " jobs=" + std::to_string(st.active_jobs) +
         (st.full_rebuild_running ? " full" : "");
}

// The steps share one state and run in order, so each expected string depends on every step before
// it, and reordering or inserting a step changes the ones that follow.
TEST(SemanticStatus, MarkingAndSettlingRules) {
  using K = SemanticJobKind;
  using R = SettleRule;
  auto s = new_app_state();
  // Totals add up while jobs overlap: 5 and then 2 more gives 7. A failure shows its error even
  // though another job is still active, and the later success, which brings the count to 0, clears
  // it and gives Idle. A full rebuild started from there shows a total of 0, not the old 7.
  // Discard lowers the count but leaves the status text alone, so the last two steps still read
  // Indexing, and a discard at 0 jobs stays at 0 instead of wrapping round.
  const struct Step {
    std::function<void(AppState&)> act;
    std::string after;
  } steps[] = {
      {[](AppState& a) { mark_semantic_job_start(a, K::Incremental, 5); },
       R"({"status":"Indexing","progress_current":0,"progress_total":5,"error":null} jobs=1)"},
      {[](AppState& a) { mark_semantic_job_start(a, K::Incremental, 2); },
       R"({"status":"Indexing","progress_current":0,"progress_total":7,"error":null} jobs=2)"},
      {[](AppState& a) { settle_semantic_job(a, K::Incremental, R::Failure, "boom"); },
       R"({"status":"Error","progress_current":0,"progress_total":7,"error":"boom"} jobs=1)"},
      {[](AppState& a) { settle_semantic_job(a, K::Incremental, R::Success); },
       R"({"status":"Idle","progress_current":0,"progress_total":7,"error":null} jobs=0)"},
      {[](AppState& a) { mark_semantic_job_start(a, K::FullRebuild); },
       R"({"status":"Indexing","progress_current":0,"progress_total":0,"error":null} jobs=1 full)"},
      {[](AppState& a) { mark_semantic_job_start(a, K::FullRebuild); },
       R"({"status":"Indexing","progress_current":0,"progress_total":0,"error":null} jobs=2 full)"},
      {[](AppState& a) { settle_semantic_job(a, K::FullRebuild, R::Success); },
       R"({"status":"Indexing","progress_current":0,"progress_total":0,"error":null} jobs=1)"},
      {[](AppState& a) { settle_semantic_job(a, K::FullRebuild, R::Discard); },
       R"({"status":"Indexing","progress_current":0,"progress_total":0,"error":null} jobs=0)"},
      {[](AppState& a) { settle_semantic_job(a, K::FastLoad, R::Discard); },
       R"({"status":"Indexing","progress_current":0,"progress_total":0,"error":null} jobs=0)"},
  };
  // A mismatch does not stop the loop, so after a failure look at the lowest step number first:
  // later ones may only be carrying its wrong state along.
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act(*s);
    EXPECT_EQ(status_of(*s), steps[i].after) << "step " << i;
  }
}

// A temporary project with its own state and a log of events. The root is declared first and so
// destroyed last, after the state. The emitter keeps a pointer to this object and appends without
// a lock, so the object must stay in place while a job can emit, and emits must not overlap.
struct Project {
  TempDir root;
  std::unique_ptr<AppState> state = new_app_state();
  std::vector<std::string> events;
  SemanticEmitter emit() {
    return [this](std::string_view name, std::string_view payload) {
      events.push_back(std::string(name) + " " + std::string(payload));
    };
  }
  // Marks the start and runs the job on the calling thread, but never settles it, so the active
  // job count grows with each call. The path count is read before the paths are moved into the
  // job.
  Status update(std::vector<std::string> paths) {
    const auto generation = mark_semantic_job_start(*state, SemanticJobKind::Incremental, paths.size());
    return run_incremental_semantic_update(
        *state, IncrementalJob{root.path(), stand_in_model_dir("bag_of_words"), std::move(paths), generation, emit()});
  }
  // Gives an empty list both when no index was published and when the index holds no files; a test
  // that must tell these apart has to look at the optional itself.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    const auto index = copy_locked(*state->semantic_index);
    if (index) {
      for (const auto& [k, e] : index->files) out.push_back(k);
    }
    return out;
  }
};

TEST(SemanticJobs, IncrementalUpdateReadsOnlyInsideTheProject) {
  Project p;
  TempDir outside;
  outside.write("secret.md", "cat");
  p.root.write("a.md", "cat dog");
  p.root.write("gone.md", "moon");
  // One path is relative and one absolute, yet both end up under keys relative to the project
  // root.
  ASSERT_TRUE(p.update({"a.md", (p.root / "gone.md").string()}).ok());
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"a.md", "gone.md"}));
  fs::remove(p.root / "gone.md");
  // This leads to the real secret.md only if both temporary directories have the same parent;
  // otherwise it would be just another missing file.
  const std::string climbing = "../" + outside.path().filename().string() + "/secret.md";
  // Only gone.md had an entry, and being deleted it loses it. The next two name an existing file
  // outside the root, and pic.png was never written. The update still succeeds, and a.md, which is
  // not named, keeps its entry.
  ASSERT_TRUE(p.update({"gone.md", climbing, (outside / "secret.md").string(), "pic.png"}).ok());
  EXPECT_EQ(p.keys(), std::vector<std::string>{"a.md"});
  const auto index = copy_locked(*p.state->semantic_index);
  EXPECT_EQ(index->total_chunks, 1u);
  EXPECT_EQ(copy_locked(*p.state->semantic_embeddings).size(), 1u);
  // Every path gets exactly one started and one indexed event.
  size_t started = 0, indexed = 0;
  // Each match adds 1, and the trailing space makes the whole event name count. Two paths in the
  // first update and four in the second give 6, so refused and missing paths are announced as
  // well.
  for (const auto& e : p.events) {
    started += e.starts_with("semantic-file-started ");
    indexed += e.starts_with("semantic-file-indexed ");
  }
  EXPECT_EQ(started, 6u);
  EXPECT_EQ(indexed, 6u);
  // index.json and both stores agree with memory.
  EXPECT_EQ(load_semantic_index(p.root.path()).files.size(), 1u);
}

TEST(SemanticJobs, AClosedProjectsUpdatePublishesNothing) {
  Project p;
  p.root.write("a.md", "cat dog");
  const auto generation = mark_semantic_job_start(*p.state, SemanticJobKind::Incremental, 1);
  // The job holds the generation handed out before this increment, so it is already outdated when
  // it runs. Unlike a full rebuild, which reports an error in that case, the update returns ok and
  // simply leaves memory and disk untouched.
  p.state->semantic_generation->fetch_add(1);
  ASSERT_TRUE(run_incremental_semantic_update(
                  *p.state, IncrementalJob{p.root.path(), stand_in_model_dir("bag_of_words"), {"a.md"}, generation, {}})
                  .ok());
  EXPECT_FALSE(copy_locked(*p.state->semantic_index).has_value());
  EXPECT_TRUE(copy_locked(*p.state->semantic_embeddings).empty());
  EXPECT_FALSE(fs::exists(semantic_index_path(p.root.path())));
}

TEST(SemanticJobs, UpdatesSideBySideKeepEachOthersEntries) {
  // The second update starts, and ends, while the first is between its copy
  // of the index and its publish: both files stay indexed, in memory and on disk.
  Project p;
  p.root.write("a.md", "cat dog");
  p.root.write("b.md", "rocket moon");
  const auto model = stand_in_model_dir("bag_of_words");
  Status second;
  std::vector<std::string> second_events;
  const auto g_a = mark_semantic_job_start(*p.state, SemanticJobKind::Incremental, 1);
  // The callback runs inside the first update and joins the thread before returning, so the first
  // cannot go on until the second has finished. A lock held across the emit and needed by the
  // second would hang here. The join also keeps the captured g_b alive long enough, and the second
  // job's empty emitter keeps this from nesting.
  IncrementalJob first{p.root.path(), model, {"a.md"}, g_a, [&](std::string_view name, std::string_view) {
                         if (name != "semantic-file-started") return;
                         const auto g_b = mark_semantic_job_start(*p.state, SemanticJobKind::Incremental, 1);
                         std::thread([&] {
                           second = run_incremental_semantic_update(
                               *p.state, IncrementalJob{p.root.path(), model, {"b.md"}, g_b, {}});
                         }).join();
                       }};
  ASSERT_TRUE(run_incremental_semantic_update(*p.state, first).ok());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"a.md", "b.md"}));
  const auto index = copy_locked(*p.state->semantic_index);
  EXPECT_EQ(index->total_chunks, 2u);
  const SemanticIndex stored = load_semantic_index(p.root.path());
  EXPECT_EQ(stored.files.size(), 2u);
  EXPECT_EQ(stored.total_chunks, 2u);
  const auto vectors = read_embeddings_file(p.root.path());
  ASSERT_TRUE(vectors.ok() && *vectors);
  // Checks the vectors of both files, since whichever update writes the store last must also keep
  // what the other one put there.
  for (const auto& [key, entry] : stored.files) {
    for (const auto& c : entry.chunks) EXPECT_TRUE((*vectors)->contains(c.id)) << key;
  }
}

TEST(SemanticJobs, HotQueueDropsPathsOutsideTheProject) {
  Project p;
  TempDir outside;
  outside.write("secret.md", "cat");
  p.root.write("new.md", "dog");
  p.root.write("done.md", "dog");
  const std::string climbing = "../" + outside.path().filename().string() + "/secret.md";
  set_locked(*p.state->semantic_hot_queue,
             std::vector<std::string>{climbing, (outside / "secret.md").string(), "done.md", "new.md", "missing.md"});
  std::vector<IndexWorkItem> work;
  // The last argument lists paths to leave out, so done.md is dropped although it exists, while
  // missing.md is dropped because there is no such file. Dropped paths come back in queue order.
  const auto dropped = drain_hot_queue(p.root.path(), *p.state, 0, work, {"done.md"});
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].path, "new.md");
  EXPECT_EQ(dropped, (std::vector<std::string>{climbing, (outside / "secret.md").string(), "done.md", "missing.md"}));
  EXPECT_TRUE(copy_locked(*p.state->semantic_hot_queue).empty());
}

TEST(SemanticJobs, RenameDuringAFullRebuildIsKeptByItsPublish) {
  Project p;
  p.root.write("a.md", "cat dog");
  p.root.write("b.md", "rocket moon");
  const auto g0 = mark_semantic_job_start(*p.state, SemanticJobKind::FullRebuild);
  ASSERT_TRUE(run_full_semantic_rebuild(*p.state, FullRebuildJob{p.root.path(), stand_in_model_dir("bag_of_words"),
                                                                 default_semantic_index(), g0, 0, {}})
                  .ok());
  settle_semantic_job(*p.state, SemanticJobKind::FullRebuild, SettleRule::Success);
  // This copy still lists a.md, and it is handed to the second rebuild after the rename, so that
  // job starts from an outdated index and has to pick up the move from the shared state.
  const auto before = copy_locked(*p.state->semantic_index);
  ASSERT_EQ(p.keys(), (std::vector<std::string>{"a.md", "b.md"}));

  // A second rebuild starts from the index with "a.md"; the file moves while it runs.
  const auto g1 = mark_semantic_job_start(*p.state, SemanticJobKind::FullRebuild);
  fs::rename(p.root / "a.md", p.root / "c.md");
  rename_semantic_file(p.root.path(), *p.state, "a.md", "c.md");
  ASSERT_TRUE(run_full_semantic_rebuild(*p.state, FullRebuildJob{p.root.path(), stand_in_model_dir("bag_of_words"),
                                                                 *before, g1, 0, {}})
                  .ok());
  EXPECT_EQ(p.keys(), (std::vector<std::string>{"b.md", "c.md"}));
  // Carried over, not embedded again: the same chunk ids.
  const auto after = copy_locked(*p.state->semantic_index);
  EXPECT_EQ(after->files.at("c.md").chunks.at(0).id, before->files.at("a.md").chunks.at(0).id);
  EXPECT_EQ(load_semantic_index(p.root.path()).files.count("a.md"), 0u);
}

}  // namespace
}  // namespace velna
