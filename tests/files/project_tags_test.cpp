// The tags pane's tags: which words of a note are tags, and their counts
// over the project's notes.
#include <gtest/gtest.h>

#include "commands/project_tags.hpp"
#include "project_fixture.hpp"

namespace velna {
namespace {

using testing::outcome;
using Tags = std::vector<std::string>;

// Pure text in, tags out: no project or file is needed, so each rule for what counts as a tag gets
// a row of its own.
TEST(TagsOfNote, WordsThatAreTagsAndWordsThatAreNot) {
  const struct {
    const char* name;
    const char* text;
    Tags tags;
  } cases[] = {
      {"inline tags, nested, once each", "Met #work and #work/meetings.\n#work again\n", {"work", "work/meetings"}},
      {"headings, numbers and anchors are none", "# Title\n## Sub\nIssue #12, see a.md#part and x#y\n", {}},
      {"code is none", "```\n#inside\n```\nuse `#notatag` here #real\n~~~\n#also\n~~~\n", {"real"}},
      {"letters of any script", "Sobre #segurança e #日本\n", {"segurança", "日本"}},
      {"front matter, inline list", "---\ntitle: T\ntags: [daily, \"ideas/open\"]\n---\nBody #daily\n", {"daily", "ideas/open"}},
      {"front matter, one a line", "---\ntags:\n  - one\n  - '#two'\nother: x\n---\n", {"one", "two"}},
      {"front matter, spaced words", "---\ntag: a b\n---\n", {"a", "b"}},
      {"no closing line: no front matter", "---\ntags: [x]\nstill text #y\n", {"y"}},
      {"in brackets, trailing punctuation", "(#todo) and #done.\n", {"todo", "done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tags_of_note(c.text), c.tags) << c.name;
}

using ProjectTags = testing::ProjectFixture;

// "work" must be 2: a.md counts once though it has the tag twice, and notes/b.md adds one from its
// front matter. The text file or the hidden folder, if counted, would each make it 3.
TEST_F(ProjectTags, CountedByNoteOverMarkdownNotesOnly) {
  write("a.md", "#work #work #home\n");
  write("notes/b.md", "---\ntags: [work]\n---\n#work/meetings\n");
  write("plain.txt", "#work\n");
  write(".hidden/c.md", "#work\n");
  // Following this link would count a.md a second time and raise "home" to 2.
  link("linked.md", root / "a.md");
  auto tags = list_project_tags(*state);
  ASSERT_TRUE(tags.ok()) << tags.error();
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (const auto& t : *tags) got.emplace_back(t.tag, t.notes);
  // The comparison includes the order, here alphabetical, unlike the order within one note.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint32_t>>{{"home", 1}, {"work", 2}, {"work/meetings", 1}}));
  set_locked(state->root_path, std::optional<std::string>());
  // A closed project is an error, not an empty list of tags.
  EXPECT_EQ(outcome(list_project_tags(*state)), "No root path set");
}

}  // namespace
}  // namespace velna
