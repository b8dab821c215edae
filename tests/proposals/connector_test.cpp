// A second process stands in for the assistant's connector: it adds
// proposals and read records under the lock protocol while this process
// accepts, rejects, prunes and renames. Nothing the connector wrote may be
// lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "commands/project_file_bodies.hpp"
#include "commands/proposal_accept.hpp"
#include "files/project_fixture.hpp"
#include "proposals/proposal_pruning.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "state/atomic_store.hpp"
#include "state/child_process.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr int kRounds = 200;

// The connector's side of the protocol: the lock directory, a reload, one
// addition, an atomic write, the lock released.
template <class Edit>
bool connector_update(const fs::path& file, Edit&& edit) {
  const fs::path lock = lock_path_for(file);
  for (int tries = 0; ::mkdir(lock.c_str(), 0777) != 0; ++tries) {
    if (tries > 20'000) return false;
    testing::child_sleep(0.001);
  }
  std::string text = "{}";
  if (fs::exists(file)) text = testing::read_file(file);
  const bool ok = edit(text) && write_atomic(file, text).ok();
  ::rmdir(lock.c_str());
  return ok;
}

int run_connector(const fs::path& root) {
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = "c" + std::to_string(i);
    const bool added = connector_update(root / ".velna_proposals.json", [&](std::string& text) {
      auto set = deserialize_proposals_state(text);
      if (!set) return false;
      Proposal p;
      p.id = id;
      p.description = "round " + std::to_string(i);
      p.timestamp = utc_now();
      p.changes.push_back(FileChange{"out/" + id + ".md", std::nullopt, FileOperation::Create, "c", "text " + id, std::nullopt, {}});
      p.changes.push_back(FileChange{"docs/f.md", std::nullopt, FileOperation::Edit, "e", "v" + id, std::nullopt, {}});
      set->proposals[id] = p;
      text = serialize_proposals_pretty(*set);
      return true;
    });
    const bool read = connector_update(root / ".velna_reads.json", [&](std::string& text) {
      auto reads = deserialize_reads(text);
      if (!reads) return false;
      (*reads)["seen/" + id + ".md"] = FileReadData{"now", "h", "x", {}};
      text = serialize_reads_pretty(*reads);
      return true;
    });
    if (!added || !read) return 1;
    testing::child_sleep(0.002);
  }
  testing::write_file(root / "connector.done", "");
  return 0;
}

struct Connector : testing::ProjectFixture {};

TEST_F(Connector, NothingItWritesIsLostBesideAcceptsRejectsPrunesAndRenames) {
  write("docs/f.md", "start");
  ChildProcess connector([&] { return run_connector(root); });
  ASSERT_TRUE(connector.started());

  int accepted = 0, rejected = 0, renames = 0;
  bool at_f = true;
  // Until the connector has finished, then once more.
  for (bool last = false; !last;) {
    last = fs::exists(root / "connector.done");
    auto pending = get_pending_proposals(*state);
    ASSERT_TRUE(pending.ok());
    if (pending->size() >= 2) {
      if (accept_proposal(*state, (*pending)[0].id).ok()) ++accepted;
      if (reject_proposal(*state, (*pending)[1].id, std::string("no")).ok()) ++rejected;
    }
    ASSERT_TRUE(prune_proposals_manual(*state).ok());
    if (rename_item(*state, at_f ? "docs/f.md" : "docs/g.md", at_f ? "docs/g.md" : "docs/f.md").ok()) {
      at_f = !at_f;
      ++renames;
    }
  }
  ASSERT_EQ(connector.wait(), 0);
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
  EXPECT_GT(renames, 0);

  auto all = get_all_proposals(*state);
  ASSERT_TRUE(all.ok());
  std::set<std::string> ids;
  for (const auto& p : *all) ids.insert(p.id);
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(ids.count("c" + std::to_string(i)), 1u) << "lost proposal c" << i;

  auto reads = deserialize_reads(testing::read_file(root / ".velna_reads.json"));
  ASSERT_TRUE(reads.ok()) << reads.error();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(reads->count("seen/c" + std::to_string(i) + ".md"), 1u) << "lost read record " << i;
  }
  EXPECT_FALSE(fs::exists(lock_path_for(root / ".velna_proposals.json")));
}

}  // namespace
}  // namespace velna
