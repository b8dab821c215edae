// Text edits of documents: the line model, wiki-link retargeting and
// unlinking, the tags line, and the rewrites after a rename.
#include <gtest/gtest.h>

#include "graph/graph_build.hpp"
#include "graph/link_edits.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

using velna::testing::TempDir;

std::string edited(std::string_view text, const std::function<Status(DocumentLines&)>& edit, std::string* error) {
  DocumentLines doc = split_document_lines(text);
  const Status st = edit(doc);
  if (!st) {
    *error = st.error();
    return std::string(text);
  }
  return join_document_lines(doc);
}

TEST(LineModel, LineEndsAndTheFinalNewline) {
  EXPECT_EQ(split_document_lines("").lines.size(), 0u);
  EXPECT_EQ(split_document_lines("\n").lines, (std::vector<std::string>{""}));
  EXPECT_EQ(split_document_lines("a\r\nb\rc").lines, (std::vector<std::string>{"a", "b\rc"}));
  EXPECT_EQ(join_document_lines(split_document_lines("a\r\nb\r\n")), "a\nb\n");
  EXPECT_EQ(join_document_lines(split_document_lines("a\nb")), "a\nb");
  EXPECT_EQ(split_document_lines("x\n```\n[[a]]\n```\ny").in_code_block,
            (std::vector<bool>{false, true, true, true, false}));
}

TEST(WikiLinkEdits, Table) {
  struct Case {
    const char* what;
    std::string text;
    bool remove;
    std::uint64_t line;
    std::string target, new_target, want, error;
  };
  const std::vector<Case> cases = {
      {"plain and aliased on one line: update changes the plain ones", "[[a]] [[a|x]] [[a]]\n", false, 0, "a", "b",
       "[[b]] [[a|x]] [[b]]\n", ""},
      {"only aliased: both retargeted", "[[a|x]] and [[a|y]]", false, 0, "a", "b", "[[b|x]] and [[b|y]]", ""},
      {"remove: first aliased link becomes its alias", "[[a|x]] [[a|y]] [[a]]", true, 0, "a", "",
       "x [[a|y]] [[a]]", ""},
      {"remove: empty alias leaves nothing", "p [[a|]] q", true, 0, "a", "", "p  q", ""},
      {"remove: plain links become the bare target", "[[a]] and [[a]]\n", true, 0, "a", "", "a and a\n", ""},
      {"heading part only with the heading", "[[a#h]]", false, 0, "a", "b", "", "Could not find [[a]] on line 0"},
      {"literal characters", "[[a.b|c*]]", false, 0, "a.b", "x", "[[x|c*]]", ""},
      {"CRLF document comes back with LF", "[[a]]\r\nz\r\n", false, 0, "a", "b", "[[b]]\nz\n", ""},
      {"inline code is left alone", "`[[a]]` [[a]]", false, 0, "a", "b", "`[[a]]` [[b]]", ""},
      {"only code: not found", "`[[a]]`", true, 0, "a", "", "", "Could not find [[a]] on line 0"},
      {"fenced code: not found", "```\n[[a]]\n```", false, 1, "a", "b", "", "Could not find [[a]] on line 1"},
      {"malformed alias", "[[a|open", true, 0, "a", "", "", "Malformed wiki-link on line 0"},
      {"line equal to the count", "x\n", false, 1, "a", "b", "", "Line 1 is out of range (file has 1 lines)"},
      {"empty document", "", true, 0, "a", "", "", "Line 0 is out of range (file has 0 lines)"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::string out = edited(
        c.text,
        [&](DocumentLines& d) {
          return c.remove ? remove_wiki_link_in_lines(d, c.line, c.target)
                          : update_wiki_link_in_lines(d, c.line, c.target, c.new_target);
        },
        &error);
    EXPECT_EQ(error, c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(out, c.want) << c.what;
    }
  }
}

TEST(TagsLine, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> tags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"replaced, rest of line kept", "tags: [a, b] % note\nbody", {"x", "y", "z"}, "tags: [x, y, z] % note\nbody"},
      {"singular word", "tag: [a]\n", {"b"}, "tags: [b]\n"},
      {"bracket on the next line", "tags:\n[a]\nbody", {"b"}, "tags: [b]\nbody"},
      {"indented is no tags line", "  tags: [a]\n", {"b"}, "tags: [b]\n  tags: [a]\n"},
      {"only the first", "tags: [a]\ntags: [b]\n", {}, "tags: [b]\n"},
      {"removal leaves the CR of a CRLF line", "tags: [a]\r\nbody", {}, "\r\nbody"},
      {"clearing without a line changes nothing", "body\n", {}, "body\n"},
      {"tags written as given", "x", {"a, b", "c]"}, "tags: [a, b, c]]\nx"},
      {"after front matter, not above it", "---\ntitle: T\n---\n# H\n", {"a"}, "---\ntitle: T\n---\ntags: [a]\n# H\n"},
      {"front matter closed by dots, CRLF", "---\r\nx: 1\r\n...\r\nbody", {"a"}, "---\r\nx: 1\r\n...\r\ntags: [a]\r\nbody"},
      {"tags line inside front matter replaced in place", "---\ntags: [old]\n---\n", {"new"}, "---\ntags: [new]\n---\n"},
      {"unclosed front matter is none", "---\nx\n", {"a"}, "tags: [a]\n---\nx\n"},
      {"fenced tags line is left alone", "```\ntags: [code]\n```\n", {"a"}, "tags: [a]\n```\ntags: [code]\n```\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_tags_line(c.text, c.tags), c.want) << c.what;
}

TEST(Rewrites, AppliedHighestLineFirstAndOnlyOnTargets) {
  using R = LinkReplacement;
  const std::string text =
      "[[old]] [[old|Alias]] [[old#Intro]]\n"
      "[t](old.md) [t](old.md \"Title\") `[c](old.md)`\n"
      "![p](pic.png)\n";
  DocumentLines doc = split_document_lines(text);
  const std::vector<R> rs = {
      {"d.md", 0, "old", "new", LinkType::WikiLink},
      {"d.md", 0, "old#Intro", "new#Intro", LinkType::WikiLink},
      {"d.md", 1, "old.md", "../x/new.md", LinkType::MarkdownLink},
      {"d.md", 2, "pic.png", "img/pic.png", LinkType::ImageRef},
      {"d.md", 9, "gone", "new", LinkType::WikiLink},  // found nowhere: passed over
  };
  const LinkRewriteOutcome outcome = apply_link_replacements_to_lines(doc, rs);
  EXPECT_EQ(outcome.rewritten, 4u);
  EXPECT_EQ(outcome.not_found, 1u);
  EXPECT_EQ(join_document_lines(doc),
            "[[new]] [[old|Alias]] [[new#Intro]]\n"
            "[t](../x/new.md) [t](old.md \"Title\") `[c](old.md)`\n"
            "![p](img/pic.png)\n");
  // The aliased form is taken when no plain form is left; the titled form likewise.
  ASSERT_EQ(apply_link_replacements_to_lines(
                doc, {{"d.md", 0, "old", "new", LinkType::WikiLink}, {"d.md", 1, "old.md", "n.md", LinkType::MarkdownLink}})
                .not_found,
            0u);
  EXPECT_EQ(doc.lines[0], "[[new]] [[new|Alias]] [[new#Intro]]");
  EXPECT_EQ(doc.lines[1], "[t](../x/new.md) [t](n.md \"Title\") `[c](old.md)`");
  EXPECT_EQ(apply_link_replacements_to_lines(doc, {{"d.md", 0, "gone", "x", LinkType::WikiLink}}).rewritten, 0u);
}

// A link whose line moved since the scan is found on the nearest line that
// holds it; two links of one text on one line are one rewrite's work.
TEST(Rewrites, MovedLinksAreFoundNearTheirLine) {
  using R = LinkReplacement;
  struct Case {
    const char* what;
    std::string text;
    std::vector<R> rewrites;
    std::string want;
    size_t not_found;
  };
  const std::vector<Case> cases = {
      {"lines added above", "new\nnew\n[[a]]\nx\n[[a]]\n", {{"d.md", 0, "a", "b", LinkType::WikiLink}, {"d.md", 2, "a", "b", LinkType::WikiLink}},
       "new\nnew\n[[b]]\nx\n[[b]]\n", 0},
      {"lines removed above, past the end", "[t](a.md)\n", {{"d.md", 3, "a.md", "b.md", LinkType::MarkdownLink}},
       "[t](b.md)\n", 0},
      {"the nearer of two", "[[a]]\n\n\n\n\n[[a]]\n", {{"d.md", 4, "a", "b", LinkType::WikiLink}},
       "[[a]]\n\n\n\n\n[[b]]\n", 0},
      {"two on one line, then its alias", "[[a]] [[a]] [[a|A]]\n",
       {{"d.md", 0, "a", "b", LinkType::WikiLink}, {"d.md", 0, "a", "b", LinkType::WikiLink}, {"d.md", 0, "a", "b", LinkType::WikiLink}},
       "[[b]] [[b]] [[b|A]]\n", 0},
      {"never inside fenced code", "```\n[[a]]\n```\n", {{"d.md", 0, "a", "b", LinkType::WikiLink}},
       "```\n[[a]]\n```\n", 1},
  };
  for (const auto& c : cases) {
    DocumentLines doc = split_document_lines(c.text);
    EXPECT_EQ(apply_link_replacements_to_lines(doc, c.rewrites).not_found, c.not_found) << c.what;
    EXPECT_EQ(join_document_lines(doc), c.want) << c.what;
  }
}

TEST(Rewrites, RelativePaths) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"notes/a.md", "notes/b.md", "./b.md"},
      {"a.md", "archive/b.md", "./archive/b.md"},
      {"x/y/a.md", "x/z/b.md", "../z/b.md"},
      {"x/y/a.md", "b.md", "../../b.md"},
      {"x/a.md", "x", "../x"},  // the file name is never matched as a folder
  };
  for (const auto& [from, to, want] : cases) EXPECT_EQ(relative_link_path(from, to), want) << from << " " << to;
}

struct RenameScan : ::testing::Test {
  TempDir root;
  GraphIndex index;
  void build() { index = build_graph_index(root.path()); }
  std::vector<std::string> scan(const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    for (const auto& r : scan_rename_link_updates(index, root.path(), from, to)) {
      out.push_back(r.file_path + ":" + std::to_string(r.line) + ":" + r.old_link_text + ">" + r.new_link_text);
    }
    return out;
  }
};

TEST_F(RenameScan, NewWikiTargetsAndPaths) {
  root.write("notes/old.md", "[[old]] self\n");
  root.write("a.md", "[[old]] [[old|Alias]] [[old#Intro]]\n[t](notes/old.md)\n");
  root.write("x/old.md", "");
  root.write("archive/New.md", "");
  root.write("pic.png", "png");
  root.write("notes/b.md", "![p](../pic.png) [[pic.png]]\n");
  build();
  // [[old]] in a.md names notes/old.md (as near as x/old.md, first in key
  // order). Once renamed, [[new]] from a.md would lead to archive/New.md (as
  // near, first in key order): those links get the path. From the renamed
  // note itself the bare name leads home (its own folder).
  EXPECT_EQ(scan("notes/old.md", "notes/new.md"),
            (std::vector<std::string>{"a.md:0:old>notes/new", "a.md:0:old>notes/new",
                                      "a.md:0:old#Intro>notes/new#Intro", "a.md:1:notes/old.md>./notes/new.md",
                                      "notes/old.md:0:old>new"}));
  // Moved beside nothing nearer: [[old]] still leads to it from both notes,
  // so the name stays as written.
  EXPECT_EQ(scan("notes/old.md", "archive/old.md"),
            (std::vector<std::string>{"a.md:0:old>old", "a.md:0:old>old", "a.md:0:old#Intro>old#Intro",
                                      "a.md:1:notes/old.md>./archive/old.md", "notes/old.md:0:old>old"}));
  // Moved where x/old.md comes first: the name would lead there from a.md.
  EXPECT_EQ(scan("notes/old.md", "y/old.md"),
            (std::vector<std::string>{"a.md:0:old>y/old", "a.md:0:old>y/old", "a.md:0:old#Intro>y/old#Intro",
                                      "a.md:1:notes/old.md>./y/old.md", "notes/old.md:0:old>old"}));
  // Within a line wiki links come first; an image keeps its extension.
  EXPECT_EQ(scan("pic.png", "img/pic.png"),
            (std::vector<std::string>{"notes/b.md:0:pic.png>pic.png", "notes/b.md:0:../pic.png>../img/pic.png"}));
  EXPECT_TRUE(scan("unknown.md", "x.md").empty());
}

// A wiki link keeps the form it was written in when that form, from where
// the linking note will be, leads to the renamed note; otherwise it names
// the note by its path from the root.
TEST_F(RenameScan, WikiLinksKeepTheFormTheyWereWrittenIn) {
  root.write("notes/old.md", "# Old\n");
  root.write("sub/a.md", "[[notes/old]] [[../notes/old.md]] [[Notes/OLD.md#Top]] [[old.md]] [[old|alias]]\n");
  root.write("sub/deep/b.md", "[[old]] [[notes/old]]\n");
  root.write("sub/deep/new.md", "# A namesake nearer to the linking notes\n");
  build();
  EXPECT_EQ(scan("notes/old.md", "archive/2024/new.md"),
            (std::vector<std::string>{"sub/a.md:0:notes/old>archive/2024/new",            // the path from the root
                                      "sub/a.md:0:../notes/old.md>../archive/2024/new.md",  // relative
                                      "sub/a.md:0:Notes/OLD.md#Top>2024/new.md#Top",      // as many folders
                                      // From sub the name would lead to a nearer namesake.
                                      "sub/a.md:0:old.md>archive/2024/new.md", "sub/a.md:0:old>archive/2024/new",
                                      "sub/deep/b.md:0:old>archive/2024/new",
                                      "sub/deep/b.md:0:notes/old>archive/2024/new"}));
  // Renamed beside no nearer namesake, a name stays a name.
  EXPECT_EQ(scan("notes/old.md", "notes/older.md")[4], "sub/a.md:0:old>older");
  // A folder rename changes the folders a link names, and no name.
  EXPECT_EQ(scan("notes", "Notizen"),
            (std::vector<std::string>{"sub/a.md:0:notes/old>Notizen/old", "sub/a.md:0:../notes/old.md>../Notizen/old.md",
                                      "sub/a.md:0:Notes/OLD.md#Top>Notizen/old.md#Top", "sub/a.md:0:old.md>old.md",
                                      "sub/a.md:0:old>old", "sub/deep/b.md:0:old>old",
                                      "sub/deep/b.md:0:notes/old>Notizen/old"}));
}

TEST_F(RenameScan, FolderRenameCoversKeysBelowOnly) {
  root.write("a/n.md", "");
  root.write("ab/x.md", "");
  root.write("top.md", "[to n](a/n.md) [to x](ab/x.md)\n");
  build();
  EXPECT_EQ(scan("a", "b"), (std::vector<std::string>{"top.md:0:a/n.md>./b/n.md"}));
}

}  // namespace
}  // namespace velna
