// The starter project folder and the onboarding documents of a new project.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "commands/onboarding_texts.hpp"
#include "commands/project_file_bodies.hpp"
#include "project_fixture.hpp"
#include "records/json/codec.hpp"
#include "records/checkpoint_records.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

// Checks the texts a new project starts with and the calls that put them in place: the first open
// with its baseline checkpoint, the restore, the search for a free name, and the starter folder
// under HOME. headings cuts a text down to its lines that begin with # and its --- rules, so an
// outline can be compared apart from the wording. It knows nothing of code fences, and it needs a
// text that ends in a newline: after a last line without one, end + 1 wraps to 0 and the scan
// would begin again.
std::vector<std::string> headings(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with("#") || line == "---") out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

TEST(OnboardingTexts, SizesAndOutlines) {
  // Sizes are in bytes, so any edit to a text, even of one character, has to be matched here.
  EXPECT_EQ(kStarterDocumentText.size(), 1004u);
  EXPECT_EQ(kWelcomeText.size(), 3261u);
  EXPECT_EQ(kMarkdownBasicsText.size(), 3138u);
  for (auto text : {kStarterDocumentText, kWelcomeText, kMarkdownBasicsText}) {
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
  }
  EXPECT_EQ(headings(kStarterDocumentText), (std::vector<std::string>{"# Starter Document", "---", "## Project Overview",
                                                                      "## Working Notes", "## Resources"}));
  EXPECT_NE(kStarterDocumentText.find("[[Welcome.md]]"), std::string_view::npos);
  EXPECT_NE(kStarterDocumentText.find("[[Markdown_Formatting_Basics.md]]"), std::string_view::npos);
  EXPECT_EQ(headings(kWelcomeText),
            (std::vector<std::string>{"# Welcome to Velna", "---", "## Working with Claude", "---", "## Your Next Step", "---",
                                      "## Ideas for Later", "---", "## Good to Know", "---", "## Discover More"}));
  // Headings inside the fenced examples are examples, not the outline.
  auto basics = headings(kMarkdownBasicsText);
  // The space in "## Heading " matters: it removes the example headings but keeps the real section
  // "## Headings".
  std::erase_if(basics, [](const std::string& h) { return h.starts_with("# Heading") || h.starts_with("## Heading ") ||
                                                          h.starts_with("### Heading") || h.starts_with("#### "); });
  EXPECT_EQ(basics, (std::vector<std::string>{"# Markdown Formatting Basics", "---", "## Text Formatting", "---",
                                              "## Headings", "---", "## Lists", "---", "## Task Lists", "---",
                                              "## Links", "### Standard Markdown Links", "### Wiki-Links", "---",
                                              "## Blockquotes", "---", "## Code", "---", "## Horizontal Rule",
                                              "---",  // the example of the rule itself
                                              "---", "## Escaping Characters", "---"}));
}

using Onboarding = testing::ProjectFixture;

TEST_F(Onboarding, FirstOpenWritesTheDocumentsAndTheBaseline) {
  write("Welcome.md", "mine");
  write("Welcome_1.md", "mine too");
  write("notes/x.md", "a\r\nb");
  auto first = initialize_project_if_needed(*state);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->welcome_file_path, "Starter_Document.md");
  ASSERT_TRUE(first->checkpoint.has_value());
  EXPECT_EQ(first->checkpoint->description, "Initial project checkpoint");
  // The three files written above and the three onboarding documents.
  EXPECT_EQ(first->checkpoint->file_count, 6u);
  EXPECT_TRUE(std::regex_match(first->checkpoint->id, std::regex("[0-9a-f]{7}")));
  EXPECT_EQ(testing::read_file(root / "Welcome.md"), "mine");
  // Welcome.md and Welcome_1.md are taken, so the text goes to the next number and both files of
  // the user stay as they were.
  EXPECT_EQ(testing::read_file(root / "Welcome_2.md"), kWelcomeText);
  EXPECT_EQ(testing::read_file(root / "Starter_Document.md"), kStarterDocumentText);

  const auto stored = deserialize_checkpoint_data(
      testing::read_file(root / ".velna.nosync/checkpoints" / (first->checkpoint->id + ".json")));
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The checkpoint holds the text with its line ends turned into plain newlines: "a\r\nb" is
  // stored as "a\nb".
  EXPECT_EQ(stored->file_states.at("notes/x.md"), "a\nb");
  EXPECT_TRUE(stored->file_states.contains("Markdown_Formatting_Basics.md"));

  // The baseline now exists, so a second call does nothing and answers null for both fields.
  auto second = initialize_project_if_needed(*state);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(json::to_compact(*second), R"({"checkpoint":null,"welcome_file_path":null})");
}

TEST_F(Onboarding, WithTheTourSeenOnlyTheCheckpoint) {
  with_lock(state->preferences, [](Preferences& p) { p.onboarding_tour_version = "1"; });
  auto r = initialize_project_if_needed(*state);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->welcome_file_path, std::nullopt);
  // No documents are written and the project is empty, so the checkpoint is made with no files in
  // it.
  EXPECT_EQ(r->checkpoint->file_count, 0u);
  EXPECT_FALSE(fs::exists(root / "Welcome.md"));
}

TEST_F(Onboarding, AFailedCheckpointKeepsTheDocuments) {
  // The index is valid JSON, but its one entry lacks an id. Column 19 in the message is the
  // closing brace of that empty entry.
  write(".velna.nosync/checkpoints/index.json", "{\"checkpoints\": [{}]}");
  EXPECT_EQ(outcome(initialize_project_if_needed(*state)),
            "Failed to parse checkpoint index: missing field `id` at line 1 column 19");
  EXPECT_FALSE(fs::exists(root / "Starter_Document.md"));  // nothing written before the index was read

  // The checkpoint itself cannot be stored: the documents stay, and the next
  // call, still without a baseline, writes no second set.
  fs::remove_all(root / ".velna.nosync");
  // With a plain file where the data folder belongs, no folder can be made there and the
  // checkpoint has nowhere to go.
  write(".velna.nosync", "not a folder");
  EXPECT_FALSE(initialize_project_if_needed(*state).ok());
  EXPECT_TRUE(fs::exists(root / "Starter_Document.md"));
  EXPECT_FALSE(initialize_project_if_needed(*state).ok());
  EXPECT_FALSE(fs::exists(root / "Starter_Document_1.md"));
  EXPECT_FALSE(fs::exists(root / "Markdown_Formatting_Basics_1.md"));
  // Once the way is clear the call succeeds and still reuses the documents left by the first
  // failed call, as the missing Welcome_1.md shows.
  fs::remove(root / ".velna.nosync");
  ASSERT_TRUE(initialize_project_if_needed(*state).ok());
  EXPECT_FALSE(fs::exists(root / "Welcome_1.md"));
}

TEST_F(Onboarding, RestoreWritesOnlyWhatIsMissing) {
  write("Starter_Document.md", "edited");
  // The name is returned even though the file was already there and was left alone; the other two
  // documents are written.
  EXPECT_EQ(restore_onboarding_files(*state), "Starter_Document.md");
  EXPECT_EQ(testing::read_file(root / "Starter_Document.md"), "edited");
  EXPECT_EQ(testing::read_file(root / "Welcome.md"), kWelcomeText);
  fs::remove(root / "Markdown_Formatting_Basics.md");
  // The real file had to be removed first to free the name for the link. Writing through the link
  // would create m.md outside the project, which is checked below.
  link("Markdown_Formatting_Basics.md", outside / "m.md");  // a broken link is not missing
  fs::remove(root / "Welcome.md");
  EXPECT_EQ(restore_onboarding_files(*state), "Starter_Document.md");
  EXPECT_FALSE(fs::exists(outside / "m.md"));
  EXPECT_EQ(testing::read_file(root / "Welcome.md"), kWelcomeText);
  // Without a root path neither call reports an error: the restore gives no name and the
  // first-open call gives nulls.
  set_locked(state->root_path, std::optional<std::string>());
  EXPECT_EQ(restore_onboarding_files(*state), std::nullopt);
  EXPECT_EQ(json::to_compact(*initialize_project_if_needed(*state)), R"({"checkpoint":null,"welcome_file_path":null})");
}

// A free name for an onboarding document: the name, else the first free
// numbered one; a root where every name seems taken (its path cut short at
// a NUL names a folder that exists, and so does every name under it) gets
// none after a bounded search instead of one without end.
TEST_F(Onboarding, AFreeNameIsLookedForABoundedNumberOfTimes) {
  EXPECT_EQ(unique_onboarding_file_name(root, "Fresh.md"), "Fresh.md");
  write("Taken.md", "x");
  write("Taken_1.md", "x");
  EXPECT_EQ(unique_onboarding_file_name(root, "Taken.md"), "Taken_2.md");
  // The length 14 counts the NUL and the 13 characters after it. Without it the literal would end
  // at the NUL, and the path would be the plain root, where Welcome.md is free.
  const fs::path cut_short(root.string() + std::string("\0/../elsewhere", 14));
  EXPECT_EQ(unique_onboarding_file_name(cut_short, "Welcome.md"), std::nullopt);
}

TEST(StarterProject, CreatedOnceInTheHomeFolder) {
  testing::TempDir home;
  const char* saved = std::getenv("HOME");
  // Copied before HOME is changed, since setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  ::setenv("HOME", home.str().c_str(), 1);
  auto path = create_starter_project();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (home / "Velna Starter Project").string());
  home.write("Velna Starter Project/kept.md", "k");
  // The second call finds the folder in place, answers the same path and leaves the file put there
  // in between untouched.
  EXPECT_EQ(*create_starter_project(), *path);
  EXPECT_EQ(testing::read_file(home / "Velna Starter Project/kept.md"), "k");
  ::setenv("HOME", previous.c_str(), 1);
}

}  // namespace
}  // namespace velna
