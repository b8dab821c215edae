// Renaming and moving, and the records that move with the item: pending
// proposals, the assistant's read records, the link graph, the document text
// cache and the image-cache keys.
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "commands/project_file_bodies.hpp"
#include "commands/rename_carry_over.hpp"
#include "project_fixture.hpp"
#include "records/proposal_records.hpp"
#include "support/background.hpp"
#include "text_cache/text_cache_store.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

// Builds one member of the "proposals" object, without outer braces, so several can be joined with
// commas. Each proposal holds a single change. The arguments go into the JSON unescaped, so they
// must hold no quotes or backslashes.
std::string proposal_json(const std::string& id, const std::string& status, const std::string& path,
                          const std::string& new_path = "") {
  // An empty new_path leaves the key out entirely. Otherwise the text starts with its own comma to
  // follow file_path: "notes/sub/b.md" gives ,"new_path":"notes/sub/b.md".
  const std::string move = new_path.empty() ? "" : R"(,"new_path":")" + new_path + "\"";
  return "\"" + id + R"(":{"id":")" + id + R"(","description":"d","timestamp":"2026-01-02T03:04:05Z","status":")" +
         status + R"(","changes":[{"file_path":")" + path + "\"" + move +
         R"(,"operation":"edit","description":"c","new_content":"x","old_content":null}]})";
}

std::string read_record(const std::string& content) {
  return R"({"read_at":"whenever","content_hash":"h","content":")" + content + "\"}";
}

// Seeds each store with keys below "notes" and, beside them, a "notes-old" key that shares the
// prefix but lies outside the folder. A move that compared bare prefixes would change the second
// kind too. GoogleTest builds a new fixture for each TEST_F, so no test sees another's moves.
struct Renaming : testing::ProjectFixture {
  Renaming() {
    write("notes/a.md", "a");
    write("notes/sub/b.md", "b");
    write("notes-old.md", "old");
    fs::create_directories(root / "archive");
    // p1 and p2 differ only in id and status, which isolates the effect of "pending". p3 edits a
    // file outside "notes" but has its new_path inside, so the two paths of one change have to be
    // judged separately.
    write(".velna_proposals.json", "{\"proposals\":{" + proposal_json("p1", "pending", "notes/a.md") + "," +
                                       proposal_json("p2", "withdrawn", "notes/a.md") + "," +
                                       proposal_json("p3", "pending", "notes-old.md", "notes/sub/b.md") + "}}");
    write(".velna_reads.json", "{\"notes/a.md\":" + read_record("A") + ",\"notes-old.md\":" + read_record("O") + "}");
    // The keys are deliberately out of order, and "zeta" and "alpha" are not image entries. A
    // rewrite must therefore sort the members and still keep the ones it has no use for.
    write(".velna.nosync/image_cache/index.json",
          R"({"zeta":1,"entries":{"notes/sub/b.md":{"w":2},"notes-old.md":{"w":3},"notes/a.md":{"w":1}},"alpha":[true]})");
    // Just the index is written here, with made-up hashes and no text files behind them: these
    // tests look at the keys of the entries, not at cached text.
    TextCacheIndex cache{kTextCacheVersion, {}};
    cache.entries["notes/doc.pdf"] = TextCacheEntry{"c", std::string(64, 'a'), "t", 3, 0};
    cache.entries["notes-old.pdf"] = TextCacheEntry{"c", std::string(64, 'b'), "t", 1, 0};
    EXPECT_TRUE(save_text_cache_index(root, cache).ok());
    // The graph is seeded in memory under its lock. Tags are set on the files but tags_index is
    // not filled here, so the folder-move test finds both paths under "t" only if the index is
    // built from the files.
    with_lock(*state->graph_index, [](GraphIndex& g) {
      g.files["notes/a.md"] = FileGraphEntry{"markdown", {"t"}, "inline", {}, {}, ""};
      // [[a]] finds the file by its stem wherever it moves.
      g.files["notes-old.md"] = FileGraphEntry{
          "markdown", {"t"}, "inline", {OutgoingLink{"a", "a", std::nullopt, 0, "ctx", LinkType::WikiLink}}, {}, ""};
      // Keyed by the link's target, with the linking file inside the entry: the mirror of the
      // outgoing link above. Moving the target must change the key and leave the source alone.
      g.backlinks["notes/a.md"] = {BacklinkEntry{"notes-old.md", "a", "ctx", 0}};
    });
  }

  // Parses the file afresh, so the checks see what the rename saved rather than what is in memory.
  // The result is dereferenced unchecked: call it only while the file exists and parses.
  ProposalsState proposals_on_disk() const {
    return *deserialize_proposals_state(testing::read_file(root / ".velna_proposals.json"));
  }
  FileReadsMap reads_on_disk() const { return *deserialize_reads(testing::read_file(root / ".velna_reads.json")); }
};

TEST_F(Renaming, AFolderMoveCarriesTheRecordsBelowIt) {
  ASSERT_EQ(outcome(rename_item(*state, "notes", "archive/notes")), "ok");
  EXPECT_EQ(testing::read_file(root / "archive/notes/sub/b.md"), "b");

  // For p3 the two paths part ways: "notes-old.md" is outside the folder and stays, while
  // "notes/sub/b.md" becomes "archive/notes/sub/b.md".
  const auto p = proposals_on_disk();
  EXPECT_EQ(p.proposals.at("p1").changes[0].file_path, "archive/notes/a.md");
  EXPECT_EQ(p.proposals.at("p2").changes[0].file_path, "notes/a.md");  // not pending: kept
  EXPECT_EQ(p.proposals.at("p3").changes[0].file_path, "notes-old.md");
  EXPECT_EQ(p.proposals.at("p3").changes[0].new_path, "archive/notes/sub/b.md");

  // Without a version history a file's read record stays where it was.
  const auto reads = reads_on_disk();
  EXPECT_TRUE(reads.contains("notes/a.md"));
  EXPECT_TRUE(reads.contains("notes-old.md"));
  EXPECT_FALSE(reads.contains("archive/notes/a.md"));

  const auto cache = load_text_cache_index(root);
  EXPECT_TRUE(cache.entries.contains("archive/notes/doc.pdf"));
  EXPECT_TRUE(cache.entries.contains("notes-old.pdf"));
  EXPECT_FALSE(cache.entries.contains("notes/doc.pdf"));

  // Members of every object in ascending key order, two-space indent, no final line end.
  EXPECT_EQ(testing::read_file(root / ".velna.nosync/image_cache/index.json"),
            "{\n  \"alpha\": [\n    true\n  ],\n  \"entries\": {\n"
            "    \"archive/notes/a.md\": {\n      \"w\": 1\n    },\n"
            "    \"archive/notes/sub/b.md\": {\n      \"w\": 2\n    },\n"
            "    \"notes-old.md\": {\n      \"w\": 3\n    }\n  },\n  \"zeta\": 1\n}");

  // Background work may still be using the graph, so the checks run on a copy taken under the
  // lock.
  const GraphIndex g = copy_locked(*state->graph_index);
  EXPECT_TRUE(g.files.contains("archive/notes/a.md"));
  EXPECT_TRUE(g.files.contains("notes-old.md"));
  EXPECT_EQ(g.tags_index.at("t"), (std::vector<SharedText>{"archive/notes/a.md", "notes-old.md"}));
  // The key follows the moved target, but the source is still "notes-old.md", which did not move.
  EXPECT_EQ(g.backlinks.at("archive/notes/a.md")[0].source, "notes-old.md");
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));  // the graph file is saved in the background
  EXPECT_TRUE(fs::exists(root / ".velna.nosync/graph_index.json"));
}

TEST_F(Renaming, AFileMoveWithTheGraphBusyIsCarriedOverOnceItIsFree) {
  {
    // The rename runs on the thread that holds this mutex, so a rename that waited for the graph
    // would never return. The scope must close before wait_idle below, or the background job could
    // not get the lock either.
    std::lock_guard busy(state->graph_index->mutex);
    ASSERT_EQ(outcome(rename_item(*state, "notes/a.md", "notes/renamed.md")), "ok");
    // Read directly because this thread already owns the mutex; copy_locked would try to take it a
    // second time.
    EXPECT_TRUE(state->graph_index->value.files.contains("notes/a.md"));  // not waited for
  }
  // Checked before the background work is awaited: the stores on disk must be up to date when the
  // rename returns, even if the graph is not.
  EXPECT_EQ(proposals_on_disk().proposals.at("p1").changes[0].file_path, "notes/renamed.md");
  // Moving the file itself takes its read record along, unlike the folder move above.
  EXPECT_TRUE(reads_on_disk().contains("notes/renamed.md"));
  EXPECT_TRUE(testing::read_file(root / ".velna.nosync/image_cache/index.json").find("notes/renamed.md") !=
              std::string::npos);
  ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30)));  // the saver carries the move over
  const GraphIndex after = copy_locked(*state->graph_index);
  EXPECT_FALSE(after.files.contains("notes/a.md"));
  EXPECT_TRUE(after.files.contains("notes/renamed.md"));
}

TEST_F(Renaming, NothingIsLostOnAClash) {
  write("other.md", "other");
  const std::string proposals = testing::read_file(root / ".velna_proposals.json");
  EXPECT_EQ(outcome(rename_item(*state, "notes/a.md", "other.md")), "A file or folder named 'other.md' already exists");
  // The message names what follows the last slash of the target, which is nothing for "archive/",
  // hence the empty quotes.
  EXPECT_EQ(outcome(rename_item(*state, "notes", "archive/")), "A file or folder named '' already exists");
  EXPECT_EQ(testing::read_file(root / "notes/a.md"), "a");
  EXPECT_EQ(testing::read_file(root / "other.md"), "other");
  EXPECT_EQ(testing::read_file(root / ".velna_proposals.json"), proposals);
  // A link at the target is never replaced either, even a broken one.
  link("broken.md", root / "nowhere.md");
  // The text is the system's own (17 is EEXIST), not the "already exists" message above. A check
  // that follows the link finds no file behind it, so the move itself has to refuse to replace.
  EXPECT_EQ(outcome(rename_item(*state, "notes/a.md", "broken.md")), "Failed to rename: File exists (os error 17)");
  // is_symlink looks at the link itself; fs::exists would follow it and report false even with the
  // link intact.
  EXPECT_TRUE(fs::is_symlink(root / "broken.md"));
}

// Two hard links share one inode, so comparing file identity alone would take this for a mere
// change of case. POSIX rename between links to the same file succeeds without doing anything,
// which would leave the old name in place while the records moved.
TEST_F(Renaming, AnotherHardLinkIsNotTheSameItem) {
  // Needs a file system that tells case apart; elsewhere the second name already exists and this
  // call throws.
  fs::create_hard_link(root / "notes/a.md", root / "notes/A.md");
  EXPECT_EQ(outcome(rename_item(*state, "notes/a.md", "notes/A.md")), "A file or folder named 'A.md' already exists");
  EXPECT_TRUE(fs::exists(root / "notes/a.md"));
  // A "." part is another spelling of the same item, refused: the records
  // would move to a key that names nothing.
  EXPECT_EQ(outcome(rename_item(*state, "notes/sub/b.md", "notes/./sub/b.md")), "Invalid path: \".\" is not a name");
  EXPECT_EQ(testing::read_file(root / "notes/sub/b.md"), "b");
}

// A spelling that names the item only after "/" or "." parts are dropped is
// refused before anything moves, so no record goes to a key that names nothing.
TEST_F(Renaming, SpellingsThatNameNoItemMoveNothing) {
  const auto proposals = testing::read_file(root / ".velna_proposals.json");
  const auto reads = testing::read_file(root / ".velna_reads.json");
  // The first three cases put a slash after a file, as source or target. The rest contain a "."
  // part, and "notes/a.md/." shows that this is reported ahead of the complaint about a file used
  // as a folder.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"notes/a.md", "notes/a.md/", "Invalid path: 'notes/a.md/' names a file, not a folder"},
      {"notes/a.md", "notes/b.md/", "Invalid path: 'notes/b.md/' names a file, not a folder"},
      {"notes/a.md/", "notes/b.md", "Invalid path: 'notes/a.md/' names a file, not a folder"},
      {"notes/a.md", "notes/a.md/.", "Invalid path: \".\" is not a name"},
      {"notes/a.md", "./notes/a.md", "Invalid path: \".\" is not a name"},
      {"notes/./a.md", "notes/c.md", "Invalid path: \".\" is not a name"},
      {"notes/sub/.", "archive/sub", "Invalid path: \".\" is not a name"},
      {"notes", "archive/./notes", "Invalid path: \".\" is not a name"},
  };
  // The cases share one project, so a case that moved something would also upset those after it.
  // The streamed paths tell which one failed.
  for (const auto& [from, to, expected] : cases) {
    EXPECT_EQ(outcome(rename_item(*state, from, to)), expected) << from << " -> " << to;
  }
  EXPECT_EQ(testing::read_file(root / "notes/a.md"), "a");
  EXPECT_TRUE(fs::is_directory(root / "notes/sub"));
  EXPECT_FALSE(fs::exists(root / "notes/c.md"));
  EXPECT_FALSE(fs::exists(root / "archive/notes"));
  EXPECT_EQ(testing::read_file(root / ".velna_proposals.json"), proposals);
  EXPECT_EQ(testing::read_file(root / ".velna_reads.json"), reads);
  EXPECT_TRUE(with_lock(*state->graph_index, [](GraphIndex& g) { return g.files.contains("notes/a.md"); }));
  // Renaming an item to its own name moves nothing and changes no record.
  EXPECT_EQ(outcome(rename_item(*state, "notes/a.md", "notes/a.md")), "ok");
  EXPECT_EQ(testing::read_file(root / ".velna_reads.json"), reads);
}

TEST_F(Renaming, WithoutStoresNothingIsCreated) {
  fs::remove_all(root / ".velna.nosync");
  fs::remove(root / ".velna_reads.json");
  fs::remove(root / ".velna_proposals.json");
  ASSERT_EQ(outcome(rename_item(*state, "notes/a.md", "a.md")), "ok");
  // The two cache folders are checked rather than their parent, since the background save of the
  // graph may create .velna.nosync again.
  EXPECT_FALSE(fs::exists(root / ".velna.nosync/image_cache"));
  EXPECT_FALSE(fs::exists(root / ".velna.nosync/text_cache"));
  EXPECT_FALSE(fs::exists(root / ".velna_reads.json"));
  EXPECT_FALSE(fs::exists(root / ".velna_proposals.json"));
}

// rekeyed gives the new key, or nullopt for a key the move does not touch. "notes/a.md" keeps its
// "/a.md" behind the new folder name. "notes-old.md" and "notesx/a" begin with "notes" but have no
// slash after it, and case must match exactly.
TEST(RenameRule, OnlyTheFolderAndWhatIsBelowIt) {
  EXPECT_EQ(rekeyed("notes", "notes", "archive/notes"), "archive/notes");
  EXPECT_EQ(rekeyed("notes/a.md", "notes", "archive/notes"), "archive/notes/a.md");
  EXPECT_EQ(rekeyed("notes-old.md", "notes", "x"), std::nullopt);
  EXPECT_EQ(rekeyed("notesx/a", "notes", "x"), std::nullopt);
  EXPECT_EQ(rekeyed("Notes/a.md", "notes", "x"), std::nullopt);
  // Pins the number of carry-over steps, so adding or removing one means changing this figure too.
  EXPECT_EQ(rename_carry_over_steps().size(), 9u);
}

}  // namespace
}  // namespace velna
