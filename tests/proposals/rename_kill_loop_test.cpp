// A rename killed at random moments: `velna-cli` moves a folder of versioned
// files and is killed with SIGKILL at a random moment after its record is
// made; the project is then opened again. Every kind of record the system
// keeps per path (version histories, named versions, activity events, the
// assistant's read records, the pending proposal, the image-cache and text
// cache keys) must name each file where it now is, and nothing outside the
// folder may move. (The link graph is a cache whose save runs in the
// background after the command, rebuilt from the documents; its stored index
// is not checked here.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "command_child.hpp"
#include "commands/dispatcher.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_store.hpp"
#include "proposals/proposals_file.hpp"
#include "proposals/reads_file.hpp"
#include "state/app_state.hpp"
#include "state/change_journal.hpp"
#include "support/background.hpp"
#include "support/temp_dir.hpp"
#include "text_cache/text_cache_store.hpp"
#include "versions/activity_feed.hpp"
#include "versions/named_versions.hpp"
#include "versions/version_index.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr int kRenameKills = testing::kill_rounds(60);

// The versioned files, below the folder that moves.
const std::vector<std::string> kVersioned = {"a.md",     "b.md",     "c.md",     "d.md",     "e.md",
                                             "sub/f.md", "sub/g.md", "sub/h.md", "sub/i.md", "sub/deep/j.md"};

// The project, made once: each versioned file with two versions, a named
// version, an event and a read record; a file without history with a read
// record (which stays under the old path: its record travels only with a
// history); a sibling folder whose name begins like the moved one; a
// proposal, image-cache and text-cache keys.
void make_template(const fs::path& root) {
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(root.string()));
  std::string image_entries;
  for (const auto& v : kVersioned) {
    const std::string path = "notes/" + v;
    fs::create_directories((root / path).parent_path());
    testing::write_file(root / path, "text of " + v + " linking [[a]]\n");
    for (const char* text : {"first ", "second "}) {
      ASSERT_TRUE(create_version(root, path, text + v, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                                 std::nullopt).ok());
    }
    auto newest = load_version_index(root, path);
    ASSERT_TRUE(newest.ok() && !newest->versions.empty());
    ASSERT_TRUE(add_named_version(root, path, newest->versions.front().version_id, "kept " + v, std::nullopt,
                                  std::nullopt).ok());
    ASSERT_TRUE(record_version_created(root, path, newest->versions.front().version_id, local_user_source(), "saved").ok());
    ASSERT_TRUE(record_file_read(root, path, "text of " + v).ok());
    image_entries += fmt::format("{}\"{}\": {{\"w\": 1}}", image_entries.empty() ? "" : ", ", path);
  }
  testing::write_file(root / "notes/plain.md", "no history");
  ASSERT_TRUE(record_file_read(root, "notes/plain.md", "no history").ok());
  testing::write_file(root / "notes/doc.pdf", "%PDF-1.4 not really");
  ASSERT_TRUE(merge_text_cache_entries(root, {{"notes/doc.pdf", TextCacheEntry{std::string(64, 'a'),
                                                                                std::string(64, 'b'),
                                                                                "2026-01-01T00:00:00+00:00", 1, 0}}})
                  .ok());
  fs::create_directories(root / ".velna.nosync/image_cache");
  testing::write_file(root / ".velna.nosync/image_cache/index.json", "{\"entries\": {" + image_entries + "}}");
  fs::create_directories(root / "notes-old");
  testing::write_file(root / "notes-old/x.md", "sibling");
  ASSERT_TRUE(create_version(root, "notes-old/x.md", "sibling", local_user_source(), VersionTrigger::DirectEdit,
                             std::nullopt, std::nullopt).ok());
  ASSERT_TRUE(update_proposals(*state, [](ProposalsState& set) -> Result<ProposalsChange> {
                Proposal p;
                p.id = "p1";
                p.description = "d";
                p.timestamp = utc_now();
                p.changes.push_back(FileChange{"notes/a.md", std::nullopt, FileOperation::Edit, "e", "new",
                                               std::nullopt, {}});
                set.proposals["p1"] = p;
                return ProposalsChange::Save;
              }).ok());
  ASSERT_TRUE(save_graph_index(root, build_graph_index(root)).ok());
  fs::create_directories(root / ".velna.nosync/journal");  // watched for the rename's record
}

// Whether a key lies below the folder.
bool below(std::string_view key, const std::string& folder) { return key.starts_with(folder + "/"); }

struct RenameTally {
  int moved = 0, finished_at_open = 0, waited = 0;
};

// Every record agrees with where the folder is now; answers whether it moved.
bool check_rename_after_reopen(const fs::path& root, RenameTally& tally) {
  const bool record_left = !testing::journal_empty(root);
  auto state = new_app_state();
  tally.waited += testing::reopen_after_kill(*state, root);
  const bool moved = fs::exists(root / "archive/a.md");
  EXPECT_NE(moved, fs::exists(root / "notes/a.md"));
  if (moved && record_left) ++tally.finished_at_open;
  const std::string here = moved ? "archive" : "notes";
  const std::string gone = moved ? "notes" : "archive";

  (void)reload_proposals(*state);
  const auto proposal = with_lock(state->proposals, [](const ProposalsState& s) { return s.proposals.at("p1"); });
  EXPECT_EQ(proposal.changes.at(0).file_path, here + "/a.md");

  auto reads = deserialize_reads(testing::read_file(root / ".velna_reads.json"));
  EXPECT_TRUE(reads.ok());
  if (reads.ok()) {
    EXPECT_EQ(reads->count("notes/plain.md"), 1u) << "a file without history keeps its read record";
    for (const auto& v : kVersioned) EXPECT_EQ(reads->count(here + "/" + v), 1u) << v;
    EXPECT_EQ(reads->size(), kVersioned.size() + 1);
  }

  for (const auto& v : kVersioned) {
    auto index = load_version_index(root, here + "/" + v);
    EXPECT_TRUE(index.ok() && index->versions.size() == 2) << here << "/" << v;
    if (index.ok()) {
      for (const auto& version : index->versions) EXPECT_EQ(version.file_path, here + "/" + v);
    }
    auto left = load_version_index(root, gone + "/" + v);
    EXPECT_TRUE(left.ok() && left->versions.empty()) << gone << "/" << v;
  }
  auto sibling = load_version_index(root, "notes-old/x.md");
  EXPECT_TRUE(sibling.ok() && sibling->versions.size() == 1);

  const auto named = load_named_versions(root).named_versions;
  EXPECT_EQ(named.size(), kVersioned.size());
  for (const auto& n : named) EXPECT_TRUE(below(n.file_path, here)) << "a named version stayed at " << n.file_path;

  size_t events_here = 0;
  for (const auto& e : load_activity_feed(root).events) {
    if (!e.file_path) continue;
    EXPECT_FALSE(below(*e.file_path, gone)) << "an event stayed at " << *e.file_path;
    if (below(*e.file_path, here)) ++events_here;
  }
  EXPECT_EQ(events_here, kVersioned.size());

  const std::string images = testing::read_file(root / ".velna.nosync/image_cache/index.json");
  for (const auto& v : kVersioned) EXPECT_NE(images.find("\"" + here + "/" + v + "\""), std::string::npos) << v;
  EXPECT_EQ(images.find("\"" + gone + "/"), std::string::npos) << images;

  const auto cache = load_text_cache_index(root);
  EXPECT_EQ(cache.entries.count(here + "/doc.pdf"), 1u);
  EXPECT_EQ(cache.entries.count(gone + "/doc.pdf"), 0u);

  EXPECT_TRUE(testing::journal_empty(root));
  return moved;
}

testing::AnchoredRun run_rename_child(const fs::path& root, std::optional<std::chrono::microseconds> delay) {
  return testing::run_cli_from(root, "rename_item", R"({"oldPath":"notes","newPath":"archive"})",
                               root / ".velna.nosync/journal",
                               [](std::string_view name) { return name.ends_with(".json"); }, delay);
}

TEST(RenameKillLoop, RecordsAlwaysFollowTheFolder) {
  testing::TempDir home;
  ::setenv("HOME", home.str().c_str(), 1);
  RenameTally tally, unused;
  const auto runs = testing::anchored_kill_loop(kRenameKills, 20260612, make_template, run_rename_child,
                                                [&](const fs::path& root, bool first) {
                                                  const bool moved = check_rename_after_reopen(root, first ? unused : tally);
                                                  if (first) {
                                                    EXPECT_TRUE(moved) << "the rename moved nothing";
                                                  }
                                                  if (!first && moved) ++tally.moved;
                                                });
  std::cerr << "moved " << tally.moved << " of " << kRenameKills << ", " << tally.finished_at_open
            << " finished at the opening, " << tally.waited << " waited for a lock (a rename runs " << runs.count()
            << " us from its record)\n";
  EXPECT_GT(tally.finished_at_open, 0) << "no kill met the carry-over";
}

}  // namespace
}  // namespace velna
