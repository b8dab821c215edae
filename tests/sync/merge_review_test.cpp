// A conflict copy opened as a review through velna-cli: the proposal holds
// both machines' changes, the accept writes the note and puts the copy in
// the Trash, a reject keeps both, and nothing is merged before that.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/documents.hpp"
#include "support/test_home.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CliSession;

// The listing test reads the parts of this name back: 20261218-101010 becomes the time
// 2026-12-18T10:10:10, ABCDEFG the device, and what stays when the middle part is taken out is the
// note Trip.md. A change here needs the same change in that test's JSON.
constexpr const char* kCopy = "Trip.sync-conflict-20261218-101010-ABCDEFG.md";
// The two sides touch different paragraphs: ours turns "nine" into "ten", theirs turns "coat" into
// "hat", and the hotel paragraph between them stays as it was. That is what lets the accept test
// expect a merge without clashes.
const std::string kCommonText = "# Trip\n\nThe train leaves at nine.\n\nThe hotel is by the sea.\n\nBring a coat.\n";
const std::string kOurs = "# Trip\n\nThe train leaves at ten.\n\nThe hotel is by the sea.\n\nBring a coat.\n";
const std::string kTheirs = "# Trip\n\nThe train leaves at nine.\n\nThe hotel is by the sea.\n\nBring a hat.\n";

// Members are built in the order they stand in, so home must come first: root and cli both take
// their path from it. Destruction runs the other way, and the session ends before its home goes
// away.
struct MergeReview : ::testing::Test {
  testing::TestHome home;
  fs::path root = home.dir().mkdir("notes");
  std::unique_ptr<CliSession> cli = std::make_unique<CliSession>(home.dir().str());

  void SetUp() override {
    ASSERT_EQ(cli->ok("set_root_path", testing::path_arg(root.string())), "null");
    // This machine saved the common text, then its own.
    write_and_keep(kCommonText);
    // Saved last, so the note on disk holds this text, while the common text is left as an earlier
    // version for the merge to start from.
    write_and_keep(kOurs);
    // Written straight to disk, as a sync client would do it, and not through write_and_keep. The
    // note's history therefore does not hold this text until a proposal is accepted.
    testing::write_file(root / kCopy, kTheirs);
  }
  void write_and_keep(const std::string& text) {
    ASSERT_NE(cli->ok("write_file", testing::args({{"path", "Trip.md"}, {"content", text}})), "");
    ASSERT_NE(cli->ok("create_file_version", testing::args({{"filePath", "Trip.md"}, {"trigger", "direct_edit"}})), "");
  }
  // Uses EXPECT and not ASSERT because a gtest ASSERT needs a function that returns void. An empty
  // reply counts as a failure and gives a null json, as parsing an empty string would throw. The
  // streamed error runs the command a second time, but gtest evaluates it just when the check
  // fails.
  json open_review() {
    const std::string reply = cli->ok("open_sync_conflict", testing::args({{"copy", kCopy}}));
    EXPECT_NE(reply, "") << cli->error("open_sync_conflict", testing::args({{"copy", kCopy}}));
    return reply.empty() ? json() : json::parse(reply);
  }
};

TEST_F(MergeReview, ListsTheCopyWithWhatItsNameSays) {
  const auto list = json::parse(cli->ok("list_sync_conflicts"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], json::parse(R"({"note":"Trip.md","copy":"Trip.sync-conflict-20261218-101010-ABCDEFG.md",
                                    "client":"syncthing","device":"ABCDEFG","time":"2026-12-18T10:10:10"})"));
}

TEST_F(MergeReview, AcceptWritesBothChangesAndTrashesTheCopy) {
  const json p = open_review();
  // Stops on the null that open_review gives after a failure; indexing a const null json by key
  // would throw.
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["source"], json::parse(R"({"type":"collaborator","identifier":"sync"})"));
  EXPECT_EQ(p["sync_conflict"]["base"], "history");
  EXPECT_TRUE(p["sync_conflict"]["clashes"].empty());
  // Entry 0 holds the merged note: "ten" from the note and "hat" from the copy.
  ASSERT_EQ(p["changes"].size(), 2u);
  EXPECT_EQ(p["changes"][0]["new_content"],
            "# Trip\n\nThe train leaves at ten.\n\nThe hotel is by the sea.\n\nBring a hat.\n");
  // Opening merged nothing: both files as they were.
  EXPECT_EQ(testing::read_file(root / "Trip.md"), kOurs);
  EXPECT_EQ(testing::read_file(root / kCopy), kTheirs);
  // Opening again gives the same review.
  EXPECT_EQ(open_review()["id"], p["id"]);

  ASSERT_EQ(cli->ok("accept_proposal", testing::args({{"id", p["id"]}})), "null")
      << cli->error("accept_proposal", testing::args({{"id", p["id"]}}));
  EXPECT_EQ(testing::read_file(root / "Trip.md"), p["changes"][0]["new_content"].get<std::string>());
  EXPECT_FALSE(fs::exists(root / kCopy));
  EXPECT_EQ(testing::read_file(home.trash_files() / kCopy), kTheirs);
  EXPECT_EQ(cli->ok("list_sync_conflicts"), "[]");
  // The copy's text is in the note's history.
  const auto versions = json::parse(cli->ok("get_file_versions", testing::args({{"filePath", "Trip.md"}})));
  // The order of the versions is not relied on, so the loop looks through them all and the flag
  // stays true once one matches. The reply is a JSON string and has to be parsed before it can
  // equal the raw text.
  bool copy_kept = false;
  for (const auto& v : versions) {
    const std::string text = json::parse(cli->ok(
        "get_version_content", testing::args({{"filePath", "Trip.md"}, {"versionId", v["version_id"]}})));
    copy_kept = copy_kept || text == kTheirs;
  }
  EXPECT_TRUE(copy_kept);
}

TEST_F(MergeReview, RejectKeepsBothAndTheCopyIsNoLongerListed) {
  const json p = open_review();
  ASSERT_EQ(cli->ok("reject_proposal", testing::args({{"id", p["id"]}})), "null");
  EXPECT_EQ(testing::read_file(root / "Trip.md"), kOurs);
  EXPECT_EQ(testing::read_file(root / kCopy), kTheirs);
  // The person decided to keep both; a copy changed since is listed again.
  EXPECT_EQ(cli->ok("list_sync_conflicts"), "[]");
  // The rejection holds for the text that was reviewed and not for the file name: the same name
  // with one more line counts as a new conflict.
  testing::write_file(root / kCopy, kTheirs + "\nMore from the desktop.\n");
  EXPECT_EQ(json::parse(cli->ok("list_sync_conflicts")).size(), 1u);
}

TEST_F(MergeReview, TheSameParagraphOnBothSidesKeepsBothTexts) {
  // Replaces the copy from SetUp before a review is opened. Against "nine" the note says "ten" and
  // the copy "eleven", so one paragraph clashes and the rest is equal.
  testing::write_file(root / kCopy, "# Trip\n\nThe train leaves at eleven.\n\nThe hotel is by the sea.\n\nBring a coat.\n");
  const json p = open_review();
  ASSERT_EQ(p["sync_conflict"]["clashes"].size(), 1u);
  EXPECT_EQ(p["sync_conflict"]["clashes"][0]["note"], "The train leaves at ten.\n");
  EXPECT_EQ(p["sync_conflict"]["clashes"][0]["copy"], "The train leaves at eleven.\n");
  const std::string merged = p["changes"][0]["new_content"];
  // Checks that both texts are there, but leaves their order and what stands between them open.
  EXPECT_NE(merged.find("at ten."), std::string::npos);
  EXPECT_NE(merged.find("at eleven."), std::string::npos);
}

TEST_F(MergeReview, AChangedCopyGetsANewReviewAndTheOldOneIsWithdrawn) {
  const json first = open_review();
  // The change between the two openings is what makes the ids differ; with an unchanged copy the
  // accept test gets the same id twice.
  testing::write_file(root / kCopy, kTheirs + "\nOne more line.\n");
  const json second = open_review();
  EXPECT_NE(second["id"], first["id"]);
  const auto old = json::parse(cli->ok("get_proposal", testing::args({{"id", first["id"]}})));
  EXPECT_EQ(old["status"], "withdrawn");
}

TEST(MergeWithoutLibrary, AnswersTheLoadersErrorAndChangesNothing) {
  testing::TestHome home;
  const fs::path root = home.dir().mkdir("notes");
  testing::write_file(root / "Trip.md", kOurs);
  testing::write_file(root / kCopy, kTheirs);
  ::setenv("VELNA_GIT2_LIBRARY", "/nonexistent/libgit2.so.1.5", 1);
  // A plain TEST is used because the fixture would have started its session before the variable
  // could be set. The variable is there just while this session is constructed, so later tests in
  // the same process do not see it.
  CliSession cli(home.dir().str());
  ::unsetenv("VELNA_GIT2_LIBRARY");
  ASSERT_EQ(cli.ok("set_root_path", testing::path_arg(root.string())), "null");
  EXPECT_EQ(cli.error("open_sync_conflict", testing::args({{"copy", kCopy}})),
            "The texts could not be merged: libgit2 is not available: /nonexistent/libgit2.so.1.5: cannot open shared "
            "object file: No such file or directory");
  EXPECT_EQ(testing::read_file(root / "Trip.md"), kOurs);
  EXPECT_EQ(testing::read_file(root / kCopy), kTheirs);
  // A failed merge must not leave a half-made proposal waiting.
  EXPECT_EQ(cli.ok("get_pending_proposals"), "[]");
}

TEST_F(MergeReview, RefusesWhatIsNoCopy) {
  // SetUp wrote Trip.md, so the refusal is about what the file is and not about a file that cannot
  // be found.
  EXPECT_EQ(cli->error("open_sync_conflict", testing::args({{"copy", "Trip.md"}})),
            "This file is not a conflict copy of a note in the project: Trip.md");
}

}  // namespace
}  // namespace velna
