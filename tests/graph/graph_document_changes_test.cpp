// Every command that changes documents without the file commands' hooks
// brings the link graph up to date, and the saver writes graph_index.json:
// an accepted proposal and its rollback, a version restore, a checkpoint
// restore, an import, the onboarding documents, and renaming folders (a
// folder inside the project, and the project folder itself).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "graph/graph_store.hpp"
#include "records/graph_records_text.hpp"
#include "commands/checkpoint_file_restore.hpp"
#include "commands/graph_bodies.hpp"
#include "commands/project_file_bodies.hpp"
#include "commands/proposal_accept.hpp"
#include "commands/version_bodies.hpp"
#include "commands/workspace_bodies.hpp"
#include "files/project_fixture.hpp"
#include "proposals/checkpoint_take.hpp"
#include "proposals/proposals_file.hpp"
#include "support/background.hpp"
#include "support/file_changes.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::read_file;

// Deletes go to the Trash of one home folder for the whole program.
void use_test_home() {
  // The folder object is created on the first call and never deleted, so HOME names the same
  // existing path for each fixture built later in the run.
  static const testing::TempDir* home = new testing::TempDir;
  ::setenv("HOME", home->str().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home->path() / ".local/share").c_str(), 1);
}

using testing::change;

// Gives each target as the document spells it, not the file it resolves to: a link `[[new]]` to
// new.md comes out as "new".
std::vector<std::string> texts(const std::vector<OutgoingLink>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l.target.str());
  return out;
}
// Gives the project paths of the linking documents, ending included. Nothing is sorted or merged
// here, so the tests also compare the order of the backlinks.
std::vector<std::string> sources(const std::vector<BacklinkEntry>& backlinks) {
  std::vector<std::string> out;
  for (const auto& b : backlinks) out.push_back(b.source.str());
  return out;
}

// Each test starts from a built index in which a.md has one backlink, from b.md. The rebuild comes
// after both writes, so whatever a test changes next has to reach an index that already exists.
struct DocumentChanges : testing::ProjectFixture {
  DocumentChanges() {
    use_test_home();
    write("a.md", "# A\n");
    write("b.md", "# B\n[[a]]\n");
    EXPECT_TRUE(rebuild_graph_index_command(*state).ok());
  }
  FileGraphContext context(const std::string& key) { return get_file_graph_context(*state, key); }
  // The stored index once the saver has written it.
  std::string stored() {
    // The saver works in the background, so the file could still hold the older index if it were
    // read at once. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
    return graph_index_text(load_graph_index(root.string()), true, 1);  // the index with its log applied
  }
  // Puts a pending proposal straight into the stored set; the documents change only once a test
  // accepts it. A failing ASSERT here leaves this helper, not the test that called it.
  void propose(const std::string& id, std::vector<FileChange> changes) {
    Proposal p;
    p.id = id;
    p.description = "proposal " + id;
    p.timestamp = utc_now();
    p.status = ProposalStatus::Pending;
    p.changes = std::move(changes);
    ASSERT_TRUE(update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      set.proposals[id] = p;
      return ProposalsChange::Save;
    }).ok());
  }
};

// The three changes lean on one another: a.md links to a file the same proposal creates, and that
// file links to b.md, which the proposal moves. The links come out right only if they are resolved
// against the names left after the whole batch.
TEST_F(DocumentChanges, AnAcceptedProposalReachesTheGraph) {
  propose("p1", {change(FileOperation::Create, "new.md", "# New\n## Part\n[[b]]\n"),
                 change(FileOperation::Edit, "a.md", "# A\n[[new]]\n"),
                 change(FileOperation::Move, "b.md", std::nullopt, "moved/b.md")});
  ASSERT_EQ(outcome(accept_proposal(*state, "p1")), "ok");
  const FileGraphContext created = context("new.md");
  // Stops the test before the index 1 below could reach past the end of a shorter list.
  ASSERT_EQ(created.headings.size(), 2u);
  EXPECT_EQ(created.headings[1].text, "Part");
  EXPECT_EQ(sources(created.backlinks), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(texts(context("a.md").links), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(context("a.md").broken_links.empty());
  EXPECT_TRUE(context("b.md").links.empty());  // moved away
  // `[[b]]` names no folder, so it still finds the document after the move.
  EXPECT_EQ(sources(context("moved/b.md").backlinks), (std::vector<std::string>{"new.md"}));
  const std::string saved = stored();
  EXPECT_NE(saved.find("\"new.md\": {"), std::string::npos);
  EXPECT_NE(saved.find("\"moved/b.md\": {"), std::string::npos);
  // The opening quote matters: in "moved/b.md" a slash stands before the b, so only an entry for
  // the old path would match.
  EXPECT_EQ(saved.find("\"b.md\": {"), std::string::npos);
}

// The edit of linked.md is there to make the acceptance fail. It comes last, behind an edit and a
// creation that would each leave a trace in the graph if they were not undone.
TEST_F(DocumentChanges, ARolledBackProposalLeavesTheGraphAsTheDiskIs) {
  write("real.md", "real");
  link("linked.md", root / "real.md");
  propose("p2", {change(FileOperation::Edit, "a.md", "# A\n[[zzz]]\n"), change(FileOperation::Create, "n.md", "[[a]]"),
                 change(FileOperation::Edit, "linked.md", "x")});
  ASSERT_TRUE(outcome(accept_proposal(*state, "p2")).starts_with("Proposal failed: "));
  EXPECT_EQ(read_file(root / "a.md"), "# A\n");
  // `[[zzz]]` names no document, so a leftover of the edit could show among the broken links too;
  // both lists are checked.
  EXPECT_TRUE(context("a.md").links.empty());
  EXPECT_TRUE(context("a.md").broken_links.empty());
  EXPECT_TRUE(context("n.md").links.empty());
  // A leftover n.md would appear here as a second source, through its `[[a]]`.
  EXPECT_EQ(sources(context("a.md").backlinks), (std::vector<std::string>{"b.md"}));
}

TEST_F(DocumentChanges, AVersionRestoreReachesTheGraph) {
  ASSERT_EQ(outcome(write_file(*state, "a.md", "# A\n[[b]]\n")), "ok");
  auto version = create_file_version(*state, "a.md", "direct_edit", std::nullopt);
  ASSERT_TRUE(version.ok()) << version.error();
  ASSERT_EQ(outcome(write_file(*state, "a.md", "# A\n")), "ok");
  // With the link shown to be gone first, its return below can only come from the restore.
  ASSERT_TRUE(context("a.md").links.empty());
  ASSERT_EQ(outcome(restore_file_to_version(*state, "a.md", version->version_id)), "ok");
  EXPECT_EQ(texts(context("a.md").links), (std::vector<std::string>{"b"}));
  // A link's context is the text of its line. The line in b.md is `[[a]]`, so this match can only
  // stem from the restored a.md.
  EXPECT_NE(stored().find("\"context\": \"[[b]]\""), std::string::npos);
}

TEST_F(DocumentChanges, ACheckpointRestoreReachesTheGraph) {
  ASSERT_EQ(outcome(write_file(*state, "a.md", "# A\n[[b]]\n")), "ok");
  auto checkpoint = take_checkpoint(*state, CheckpointTrigger::Manual, std::string("before"));
  ASSERT_TRUE(checkpoint.ok()) << checkpoint.error();
  ASSERT_EQ(outcome(write_file(*state, "a.md", "# A\n")), "ok");
  // Written after the checkpoint, so the checkpoint does not hold it; its link gives a.md a second
  // backlink until the restore takes the file away.
  ASSERT_EQ(outcome(write_file(*state, "extra.md", "[[a]]")), "ok");
  ASSERT_EQ(outcome(restore_file_from_checkpoint(*state, checkpoint->id, "a.md")), "ok");
  EXPECT_EQ(texts(context("a.md").links), (std::vector<std::string>{"b"}));
  // A file the checkpoint did not hold goes to the Trash, and out of the graph.
  ASSERT_EQ(outcome(restore_file_from_checkpoint(*state, checkpoint->id, "extra.md")), "ok");
  EXPECT_EQ(sources(context("a.md").backlinks), (std::vector<std::string>{"b.md"}));
  // Searched without quotes or a brace, so the name may not remain as a key, as a source or in any
  // other place.
  EXPECT_EQ(stored().find("extra.md"), std::string::npos);
}

TEST_F(DocumentChanges, AnImportReachesTheGraph) {
  testing::write_file(outside / "ext.md", "# Ext\n[[a]]\n");
  fs::create_directories(outside / "folder/sub");
  testing::write_file(outside / "folder/sub/deep.md", "[[a]] and [[b]]\n");
  // One call takes a single file and a folder. With the empty last argument they land at the top
  // of the project, and the folder keeps its name and what lies below it.
  auto imported = import_external_files(*state, {(outside / "ext.md").string(), (outside / "folder").string()}, "");
  ASSERT_TRUE(imported.ok()) << imported.error();
  // The imported texts link to a document that was already there, so these backlinks show that
  // their contents were read, not just their names listed.
  EXPECT_EQ(sources(context("a.md").backlinks),
            (std::vector<std::string>{"b.md", "ext.md", "folder/sub/deep.md"}));
  EXPECT_EQ(context("ext.md").headings.at(0).text, "Ext");
  EXPECT_NE(stored().find("\"folder/sub/deep.md\": {"), std::string::npos);
}

TEST_F(DocumentChanges, OnboardingDocumentsReachTheGraph) {
  auto init = initialize_project_if_needed(*state);
  ASSERT_TRUE(init.ok()) << init.error();
  // The path is optional and is dereferenced below, so the test must stop here if it is absent.
  ASSERT_TRUE(init->welcome_file_path.has_value());
  EXPECT_FALSE(context(*init->welcome_file_path).headings.empty());
  EXPECT_NE(stored().find(*init->welcome_file_path), std::string::npos);
}

// The project folder renamed: changes made and saves taken afterwards land
// in the folder under its new name.
TEST_F(DocumentChanges, RenamedFoldersKeepTheGraphAndItsSaves) {
  ASSERT_EQ(outcome(write_file(*state, "notes/c.md", "[[a]]\n")), "ok");
  ASSERT_EQ(outcome(write_file(*state, "notes/d.md", "[[c]]\n")), "ok");
  ASSERT_EQ(outcome(rename_item(*state, "notes", "archive")), "ok");
  // Both ends of the link moved together: `[[c]]` still resolves, and source and target are now
  // known under the new folder.
  EXPECT_EQ(sources(context("archive/c.md").backlinks), (std::vector<std::string>{"archive/d.md"}));

  {
    // A change the graph has to queue (it is busy), made under the old name
    // and applied after the rename.
    std::lock_guard busy(state->graph_index->mutex);
    // This thread holds the graph's mutex during the save, so the save must return without waiting
    // for it, or the test would hang. The block's end releases the mutex before the project folder
    // is renamed.
    ASSERT_EQ(outcome(write_file(*state, "e.md", "[[a]]\n")), "ok");
  }
  auto renamed = rename_project_folder(*state, "work-renamed");
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  // The fixture's root still names the old folder, so `stored()` would look in the wrong place;
  // the wait and the load are written out below with this path instead.
  const fs::path moved(*renamed);
  ASSERT_EQ(outcome(write_file(*state, "f.md", "[[e]]\n")), "ok");
  // e.md is listed only if the change queued under the old folder name was applied and not
  // dropped.
  EXPECT_EQ(sources(context("a.md").backlinks), (std::vector<std::string>{"archive/c.md", "b.md", "e.md"}));
  EXPECT_EQ(sources(context("e.md").backlinks), (std::vector<std::string>{"f.md"}));
  EXPECT_EQ(context("archive/c.md").links.size(), 1u);  // not taken for gone
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));
  const std::string saved = graph_index_text(load_graph_index(moved.string()), true, 1);
  EXPECT_NE(saved.find("\"e.md\": {"), std::string::npos);
  EXPECT_NE(saved.find("\"f.md\": {"), std::string::npos);
  EXPECT_NE(saved.find("\"archive/c.md\": {"), std::string::npos);
  // A save still aimed at the old path could have made that folder again, so this is checked after
  // the saver is idle.
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace velna
