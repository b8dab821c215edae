// The Markdown link parser: a table of documents with the links, headings
// and tags found in them, through the real PCRE2 patterns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/link_parser.hpp"

namespace velna {
namespace {

// A link written compactly: kind letter (w, i, m), target, display text,
// anchor ("-" for none), line.
struct L {
  char kind;
  std::string target, display, anchor;
  std::uint64_t line;
};

std::string describe(const OutgoingLink& l) {
  const char kind = l.link_type == LinkType::WikiLink ? 'w' : l.link_type == LinkType::ImageRef ? 'i' : 'm';
  return std::string(1, kind) + "|" + l.target + "|" + l.display_text + "|" + l.anchor.value_or("-") + "|" +
         std::to_string(l.line);
}
std::string describe(const L& l) {
  return std::string(1, l.kind) + "|" + l.target + "|" + l.display + "|" + l.anchor + "|" + std::to_string(l.line);
}

struct LinkCase {
  const char* name;
  std::string text;
  std::vector<L> links;
};

class LinksFound : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinksFound, AsListed) {
  const auto& c = GetParam();
  std::vector<std::string> got, want;
  for (const auto& l : parse_graph_content(c.text).links) got.push_back(describe(l));
  for (const auto& l : c.links) want.push_back(describe(l));
  EXPECT_EQ(got, want) << c.text;
}

const std::string k5 = "     ";

INSTANTIATE_TEST_SUITE_P(
    Parser, LinksFound,
    ::testing::Values(
        LinkCase{"empty", "", {}},
        LinkCase{"second_line", "x\n[[A]]\n", {{'w', "A", "A", "-", 1}}},
        LinkCase{"fences", "```\n[[A]]\n~~~\n[[B]]\n````\n[[C]]", {{'w', "C", "C", "-", 5}}},
        LinkCase{"indented_four_is_no_fence", "    ```\n[[A]]", {{'w', "A", "A", "-", 1}}},
        LinkCase{"fence_line_with_text", "```js [[A]]```\n[[B]]\n```\n[[C]]", {{'w', "C", "C", "-", 3}}},
        LinkCase{"unclosed_fence", "```\n[[A]]\n# H", {}},
        LinkCase{"inline_code", "`[[A]]` [[B]]", {{'w', "B", "B", "-", 0}}},
        LinkCase{"double_backtick_code", "``a`[[A]]`` [[C]]", {{'w', "C", "C", "-", 0}}},
        LinkCase{"unclosed_backtick", "`[[A]]", {{'w', "A", "A", "-", 0}}},
        LinkCase{"code_inside_brackets", "[[a `b` c]]", {{'w', "a" + k5 + "c", "a" + k5 + "c", "-", 0}}},
        LinkCase{"spaces_kept_in_display", "[[ A ]]", {{'w', "A", " A ", "-", 0}}},
        LinkCase{"alias", "[[A|B]] [[A|]]", {{'w', "A", "B", "-", 0}, {'w', "A", "", "-", 0}}},
        LinkCase{"heading_parts", "[[A#H]] [[#H]] [[A#]]",
                 {{'w', "A", "A#H", "H", 0}, {'w', "", "#H", "H", 0}, {'w', "A", "A#", "-", 0}}},
        LinkCase{"alias_and_heading", "[[A#H|B]] [[A|B#C]] [[a|b|c]]",
                 {{'w', "A", "B", "H", 0}, {'w', "A", "B#C", "-", 0}, {'w', "a", "b|c", "-", 0}}},
        LinkCase{"embed_and_triple_bracket", "![[img.png]] [[[A]]] [[a]b]]",
                 {{'w', "img.png", "img.png", "-", 0}, {'w', "A", "A", "-", 0}}},
        LinkCase{"external_wiki", "[[https://]] [[ http:// ]] [[HTTPS://]] [[data:x]]",
                 {{'w', "HTTPS://", "HTTPS://", "-", 0}, {'w', "data:x", "data:x", "-", 0}}},
        LinkCase{"images", "![alt](a.png \"T\") ![](a.png) ![a](b.png#c) ![a](data:x) ![a](https://)",
                 {{'i', "a.png", "alt", "-", 0}, {'i', "a.png", "a.png", "-", 0}, {'i', "b.png#c", "a", "-", 0}}},
        LinkCase{"markdown_links", "[t](B.md#S) [t](#S) [t](B.md#) [t](<B.md>) [ t ](b) [t](a b.md)",
                 {{'m', "B.md", "t", "S", 0},
                  {'m', "", "t", "S", 0},
                  {'m', "B.md", "t", "-", 0},
                  {'m', "<B.md>", "t", "-", 0},
                  {'m', "b", " t ", "-", 0}}},
        LinkCase{"external_markdown", "[t](mailto:x) [t](ftp://) [u](%20x.md)", {{'m', "%20x.md", "u", "-", 0}}},
        LinkCase{"order_within_a_line", "[m](x) ![i](y) [[w]]",
                 {{'w', "w", "w", "-", 0}, {'i', "y", "i", "-", 0}, {'m', "x", "m", "-", 0}}},
        LinkCase{"image_inside_link", "[![alt](img.png)](other.md)",
                 {{'i', "img.png", "alt", "-", 0}, {'m', "img.png", "![alt", "-", 0}}},
        LinkCase{"crlf", "[[A]]\r\n[t](b.md)\r\n", {{'w', "A", "A", "-", 0}, {'m', "b.md", "t", "-", 1}}},
        LinkCase{"heading_line_links", "## [[L]] head", {{'w', "L", "L", "-", 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct HeadingCase {
  std::string text;
  std::vector<std::pair<std::string, std::uint64_t>> headings;  // (text, level); all on line 0
};

TEST(Parser, HeadingsFromTheLineAsWritten) {
  const std::vector<HeadingCase> cases = {
      {"# Title\r\n", {{"Title", 1}}},
      {"## Title ##\r\n", {{"Title ##", 2}}},  // the CR keeps the closing run from ending the line
      {"### Three ###\n", {{"Three", 3}}},
      {"####### x", {}},
      {"#x", {}},
      {"  # indented", {}},
      {"### ", {}},
      {"##  ", {{"", 2}}},
      {"## a #b", {{"a #b", 2}}},
      {"# `code` title", {{"`code` title", 1}}},
      {"##\tTab", {{"Tab", 2}}},
      {"## [[L]] head", {{"[[L]] head", 2}}},
      {"#\xC2\xA0Non-breaking", {{"Non-breaking", 1}}},  // U+00A0 is white space
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const auto& h : parse_graph_content(c.text).headings) {
      EXPECT_EQ(h.line, 0u);
      got.emplace_back(h.text, h.level);
    }
    EXPECT_EQ(got, c.headings) << c.text;
  }
  const auto fenced = parse_graph_content("```\n# H\n```\n# G");
  ASSERT_EQ(fenced.headings.size(), 1u);
  EXPECT_EQ(fenced.headings[0].text, "G");
  EXPECT_EQ(fenced.headings[0].line, 3u);
}

TEST(Parser, TagLinesAnywhereIncludingCodeAndAcrossLines) {
  const std::string text =
      "tags: [a, b]\ntag: [x]\nTags: [no]\n  tags: [no]\n```\ntags: [code]\n```\n"
      "tags: [a, a, #h, , ]\ntags: []\ntags:\n[nl]\ntags: a, b\ntags: [\"q\"]\n";
  EXPECT_EQ(parse_graph_content(text).tags,
            (std::vector<std::string>{"a", "b", "x", "code", "a", "a", "#h", "nl", "\"q\""}));
  // A tag line after an unclosed fence still counts; links there do not.
  const auto after_fence = parse_graph_content("```\n[[A]]\ntags: [t]");
  EXPECT_EQ(after_fence.tags, (std::vector<std::string>{"t"}));
  EXPECT_TRUE(after_fence.links.empty());
  // "^" follows an LF only: after a lone CR the tag line is not at a line start.
  EXPECT_TRUE(parse_graph_content("x\rtags: [t]").tags.empty());
  // The graph's white space is exactly the White_Space list: a no-break
  // space counts (the engine's own \s would not take it), a zero-width space
  // does not.
  EXPECT_EQ(parse_graph_content("tags:\xC2\xA0[v]").tags, (std::vector<std::string>{"v"}));
  EXPECT_TRUE(parse_graph_content("tags:\xE2\x80\x8B[zw]").tags.empty());  // U+200B is not white space
}

TEST(Parser, ContextIsTheTrimmedLineCutAt117Bytes) {
  const std::string e_acute = "\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(121, 'x'), std::string(117, 'x') + "..."},
      {std::string(120, 'x'), std::string(120, 'x')},
      {"     " + std::string(116, 'y'), std::string(112, 'y') + "..."},
      {std::string(116, 'a') + e_acute + "[[A]]", std::string(116, 'a') + "..."},
      {"  [[A]]  ", "[[A]]"},
      {"[[A]]\r", "[[A]]"},
  };
  for (const auto& [line, context] : cases) EXPECT_EQ(line_context("first\n" + line, 1), context) << line;
  EXPECT_EQ(line_context("only", 5), "");
  const auto parsed = parse_graph_content(std::string(116, 'a') + e_acute + "[[A]]");
  ASSERT_EQ(parsed.links.size(), 1u);
  EXPECT_EQ(parsed.links[0].context, std::string(116, 'a') + "...");
}

TEST(Parser, InvalidUtf8NeverStopsTheParse) {
  const auto parsed = parse_graph_content("[[A\xFF]] ok\n# H\xC3\n[[B]]");
  ASSERT_FALSE(parsed.links.empty());
  EXPECT_EQ(parsed.links.back().target, "B");
}

}  // namespace
}  // namespace velna

namespace velna {
namespace {

// A note written to hold more links, headings or tags than any note needs
// adds its first ones up to a bound, so one file cannot make the index (and
// every reply carrying it) as large as it likes.
TEST(Parser, OneNoteAddsAtMostItsBoundOfEach) {
  struct Case {
    const char* what;
    std::string repeated;
    size_t bound;
    size_t (*count)(const ParsedContent&);
  };
  const Case cases[] = {
      {"links", "[[n]]\n", kMaxLinksPerNote, [](const ParsedContent& p) { return p.links.size(); }},
      {"links on one line", "[[n]] ", kMaxLinksPerNote, [](const ParsedContent& p) { return p.links.size(); }},
      {"headings", "# H\n", kMaxHeadingsPerNote, [](const ParsedContent& p) { return p.headings.size(); }},
      {"tags", "tags: [t]\n", kMaxTagsPerNote, [](const ParsedContent& p) { return p.tags.size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string at_bound, past;
    for (size_t i = 0; i < c.bound; ++i) at_bound += c.repeated;
    past = at_bound;
    for (int i = 0; i < 50; ++i) past += c.repeated;
    EXPECT_EQ(c.count(parse_graph_content(at_bound)), c.bound);
    const ParsedContent capped = parse_graph_content(past);
    EXPECT_EQ(c.count(capped), c.bound);
  }
  // The links kept are the first ones, in order.
  std::string text = "[[first]]\n";
  for (size_t i = 0; i < kMaxLinksPerNote; ++i) text += "[[later]]\n";
  const auto links = parse_graph_content(text).links;
  ASSERT_FALSE(links.empty());
  EXPECT_EQ(links.front().target.view(), "first");
  EXPECT_EQ(links.back().line, kMaxLinksPerNote - 1);
}

}  // namespace
}  // namespace velna
