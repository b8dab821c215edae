// The link graph's stored index, its replies and the link-rewrite argument:
// exact text both ways, defaults, alternative forms and the read messages.
#include <gtest/gtest.h>

#include <functional>

#include "records/graph_records.hpp"

namespace velna {
namespace {

// The index behind both expected texts below. It holds a file with empty lists and an empty hash,
// links with and without an anchor, and one of each collection, so both the filled and the empty
// layouts are exercised. Changing anything here means changing kGraphIndexPretty, kIndexCompact
// and the reply built from it in the last test.
GraphIndex sample_index() {
  GraphIndex g;
  g.version = 1;
  g.updated_at = "2026-12-14T09:15:42.250+00:00";
  // Filled by position: file type, tags, source of the tags, outgoing links, headings, content
  // hash. The three empty braces are lists.
  g.files["b.md"] = FileGraphEntry{"markdown", {}, "inline", {}, {}, ""};
  g.files["notes/a.md"] = FileGraphEntry{
      "markdown",
      {"project"},
      "inline",
      {OutgoingLink{"b", "B", "Intro", 3, "See [[b#Intro|B]]", LinkType::WikiLink},
       OutgoingLink{"img.png", "img.png", std::nullopt, 5, "![pic](img.png) below", LinkType::ImageRef}},
      {GraphHeading{"Title", 1, 0}},
      "ab12"};
  // The reverse side of the first link above: the key is the target's file path, b.md, while the
  // link itself holds the shorter text "b". Line, context and display text are repeated from that
  // link.
  g.backlinks["b.md"] = {BacklinkEntry{"notes/a.md", "B", "See [[b#Intro|B]]", 3}};
  g.tags_index["project"] = {"notes/a.md"};
  // No outgoing link above matches this one, and the writers do not mind: they put out the
  // collections as they stand, without checking one against another.
  g.broken_links = {BrokenLink{"notes/a.md", "missing", 7, LinkType::MarkdownLink}};
  return g;
}

// A raw literal, so each space and line break in it is part of the expected file. The indent is
// two spaces per level, an absent anchor is null, and there is no line break after the last brace.
constexpr const char* kGraphIndexPretty = R"({
  "version": 1,
  "updated_at": "2026-12-14T09:15:42.250+00:00",
  "files": {
    "b.md": {
      "file_type": "markdown",
      "tags": [],
      "tags_source": "inline",
      "outgoing_links": [],
      "headings": [],
      "content_hash": ""
    },
    "notes/a.md": {
      "file_type": "markdown",
      "tags": [
        "project"
      ],
      "tags_source": "inline",
      "outgoing_links": [
        {
          "target": "b",
          "display_text": "B",
          "anchor": "Intro",
          "line": 3,
          "context": "See [[b#Intro|B]]",
          "link_type": "wiki_link"
        },
        {
          "target": "img.png",
          "display_text": "img.png",
          "anchor": null,
          "line": 5,
          "context": "![pic](img.png) below",
          "link_type": "image_ref"
        }
      ],
      "headings": [
        {
          "text": "Title",
          "level": 1,
          "line": 0
        }
      ],
      "content_hash": "ab12"
    }
  },
  "backlinks": {
    "b.md": [
      {
        "source": "notes/a.md",
        "display_text": "B",
        "context": "See [[b#Intro|B]]",
        "line": 3
      }
    ]
  },
  "tags_index": {
    "project": [
      "notes/a.md"
    ]
  },
  "broken_links": [
    {
      "source": "notes/a.md",
      "target": "missing",
      "line": 7,
      "link_type": "markdown_link"
    }
  ]
})";

// The same index as above without any layout. The pieces are joined by the compiler, so the breaks
// between them can fall anywhere and add nothing to the text.
constexpr const char* kIndexCompact =
    R"({"version":1,"updated_at":"2026-12-14T09:15:42.250+00:00","files":{"b.md":{"file_type":"markdown",)"
    R"("tags":[],"tags_source":"inline","outgoing_links":[],"headings":[],"content_hash":""},"notes/a.md":)"
    R"({"file_type":"markdown","tags":["project"],"tags_source":"inline","outgoing_links":[{"target":"b",)"
    R"("display_text":"B","anchor":"Intro","line":3,"context":"See [[b#Intro|B]]","link_type":"wiki_link"},)"
    R"({"target":"img.png","display_text":"img.png","anchor":null,"line":5,"context":"![pic](img.png) below",)"
    R"("link_type":"image_ref"}],"headings":[{"text":"Title","level":1,"line":0}],"content_hash":"ab12"}},)"
    R"("backlinks":{"b.md":[{"source":"notes/a.md","display_text":"B","context":"See [[b#Intro|B]]","line":3}]},)"
    R"("tags_index":{"project":["notes/a.md"]},"broken_links":[{"source":"notes/a.md","target":"missing",)"
    R"("line":7,"link_type":"markdown_link"}]})";

TEST(GraphIndexText, WritesTheStoredFileAndTheReplyExactly) {
  const GraphIndex g = sample_index();
  EXPECT_EQ(serialize_graph_index_pretty(g), kGraphIndexPretty);
  EXPECT_EQ(serialize_graph_index(g), kIndexCompact);
  // The clone is checked through its text: it must write exactly what the original writes, nested
  // lists included.
  EXPECT_EQ(serialize_graph_index(clone_graph_index(g)), kIndexCompact);
}

// Reads both layouts back. Whole records are compared by writing them again, so a member dropped
// or altered by the reader shows up as a difference in the text.
TEST(GraphIndexText, ReadsTheStoredFileBack) {
  auto r = deserialize_graph_index(kGraphIndexPretty);
  ASSERT_TRUE(r.ok()) << r.error();
  // A look at the record itself, since a rewrite alone could hide a reader and a writer that make
  // matching mistakes. The second link is the one with a null anchor and a link type other than
  // the default.
  EXPECT_EQ(r->files.at("notes/a.md").outgoing_links.at(1).link_type, LinkType::ImageRef);
  EXPECT_FALSE(r->files.at("notes/a.md").outgoing_links.at(1).anchor.has_value());
  EXPECT_EQ(serialize_graph_index_pretty(*r), kGraphIndexPretty);
  // The compact reply reads the same way.
  auto c = deserialize_graph_index(kIndexCompact);
  ASSERT_TRUE(c.ok()) << c.error();
  // Read from the compact text and written as the pretty one, so neither layout carries anything
  // that the other lacks.
  EXPECT_EQ(serialize_graph_index_pretty(*c), kGraphIndexPretty);
}

// Empty maps are {} and empty lists are [], with no line break inside. The empty updated_at is
// written as an empty text and read back without complaint, so its value is not checked as a time.
TEST(GraphIndexText, EmptyIndexKeepsEmptyCollectionsOnTheKeyLine) {
  GraphIndex g;
  g.version = 1;
  const char* text = R"({
  "version": 1,
  "updated_at": "",
  "files": {},
  "backlinks": {},
  "tags_index": {},
  "broken_links": []
})";
  EXPECT_EQ(serialize_graph_index_pretty(g), text);
  auto r = deserialize_graph_index(text);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(serialize_graph_index_pretty(*r), text);
}

// Each case: a text in an accepted form, and how the record is written back.
template <class T, class Write>
void expect_reads_as(Result<T> (*read)(std::string_view), Write write,
                     const std::vector<std::pair<std::string, std::string>>& cases) {
  // An ASSERT that fails in here leaves just this helper: the remaining cases of the table are
  // skipped, but the calling test goes on with its next table.
  for (const auto& [text, written] : cases) {
    auto r = read(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(write(*r), written) << text;
  }
}

// Turns json::to_compact into a function of one fixed type, so that compact<BrokenLink> can be
// handed over as the writer for records that this test writes without a named function.
template <class T>
std::string compact(const T& v) {
  return json::to_compact(v);
}

TEST(GraphRecordsText, AcceptedFormsAndDefaults) {
  // The record type is given explicitly and the writer's type is deduced. The outputs show the
  // canonical form: whatever was left out or spelled differently comes back complete, in record
  // order, with the enum as a plain string.
  expect_reads_as<OutgoingLink>(
      deserialize_outgoing_link, serialize_outgoing_link,
      {
          // context and link_type absent: the empty context and a wiki link; anchor absent: none
          {R"({"target":"t","display_text":"d","line":2})",
           R"({"target":"t","display_text":"d","anchor":null,"line":2,"context":"","link_type":"wiki_link"})"},
          {R"({"target":"t","display_text":"d","anchor":null,"line":2,"context":"c","link_type":{"image_ref":null}})",
           R"({"target":"t","display_text":"d","anchor":null,"line":2,"context":"c","link_type":"image_ref"})"},
          // unknown keys are ignored and not written back
          {R"({"extra":[1,{"x":null}],"target":"t","display_text":"d","anchor":"h","line":2})",
           R"({"target":"t","display_text":"d","anchor":"h","line":2,"context":"","link_type":"wiki_link"})"},
          // the array form, whole and with the two defaulted members left off
          {R"(["t","d","h",2,"c","markdown_link"])",
           R"({"target":"t","display_text":"d","anchor":"h","line":2,"context":"c","link_type":"markdown_link"})"},
          {R"(["t","d",null,2])",
           R"({"target":"t","display_text":"d","anchor":null,"line":2,"context":"","link_type":"wiki_link"})"},
      });
  // The link type is the one member that may be missing here, in the object form and at the end of
  // the array form. The target "#nope" keeps its leading "#", as the reader does not take targets
  // apart.
  expect_reads_as<BrokenLink>(deserialize_broken_link, compact<BrokenLink>,
                              {
                                  {R"({"source":"a.md","target":"x","line":0})",
                                   R"({"source":"a.md","target":"x","line":0,"link_type":"wiki_link"})"},
                                  {R"(["a.md","#nope",4])",
                                   R"({"source":"a.md","target":"#nope","line":4,"link_type":"wiki_link"})"},
                              });
  expect_reads_as<GraphHeading>(deserialize_graph_heading, serialize_graph_heading,
                                {{R"(["H", 2, 9])", R"({"text":"H","level":2,"line":9})"}});
  // 18446744073709551615 is the largest unsigned 64-bit number. It must survive exactly, which it
  // would not if the reader went through a double. The keys are given in reverse to show that
  // input order has no effect on the output.
  expect_reads_as<BacklinkEntry>(
      deserialize_backlink_entry, compact<BacklinkEntry>,
      {{R"({"line":18446744073709551615,"context":"c","display_text":"d","source":"s"})",
        R"({"source":"s","display_text":"d","context":"c","line":18446744073709551615})"}});
  expect_reads_as<LinkType>(deserialize_link_type, serialize_link_type,
                            {{R"("image_ref")", R"("image_ref")"}, {R"({"markdown_link":null})", R"("markdown_link")"}});
}

TEST(GraphRecordsText, MapAndListReaders) {
  // A file key given twice keeps the later entry.
  auto files = deserialize_graph_files_map(
      R"({"a.md":["pdf",[],"none",[],[],""],"a.md":{"file_type":"text","tags":["t"],"tags_source":"inline",)"
      R"("outgoing_links":[],"headings":[],"content_hash":"h"}})");
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->at("a.md").file_type, "text");

  // Repeated keys inside the index's maps follow the same rule: the later list replaces the
  // earlier one. For "t" the result is b and c without a; merging the lists would have given
  // three.
  auto index = deserialize_graph_index(
      R"({"version":2,"updated_at":"x","files":{},"backlinks":{"b":[],"b":[["s","d","c",1]]},)"
      R"("tags_index":{"t":["a"],"t":["b","c"]},"broken_links":[]})");
  ASSERT_TRUE(index.ok()) << index.error();
  EXPECT_EQ(index->version, 2u);  // any u32 is kept as read
  EXPECT_EQ(index->backlinks.at("b").size(), 1u);
  EXPECT_EQ(index->tags_index.at("t"), (std::vector<SharedText>{"b", "c"}));

  // The backslash and the n reach the parser as a JSON escape and come back as one real line
  // break, while the accented letter passes through as its two UTF-8 bytes.
  auto strings = deserialize_string_list(R"(["a","é\n"])");
  ASSERT_TRUE(strings.ok());
  EXPECT_EQ(strings->at(1), "\xc3\xa9\n");
  // Array and object forms may be mixed within one list. Both elements leave off the context and
  // the link type, which have defaults.
  auto links = deserialize_outgoing_link_list(R"([["t","d",null,1],{"target":"u","display_text":"e","line":2}])");
  ASSERT_TRUE(links.ok()) << links.error();
  EXPECT_EQ(links->size(), 2u);
  // These readers take a bare list or map, not a whole index, and empty input of the right kind is
  // accepted.
  EXPECT_TRUE(deserialize_graph_heading_list("[]").ok());
  EXPECT_TRUE(deserialize_broken_link_list(R"([["s","t",1,"image_ref"]])").ok());
  EXPECT_TRUE(deserialize_backlinks_map("{}").ok());
  EXPECT_TRUE(deserialize_tags_index_map("{}").ok());
}

// One row of the error table. The readers return results of different types, so each is wrapped to
// return plain text, which lets one table and one loop cover them all.
struct GraphErrorCase {
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string message;
};

// Adapts a reader to the table: the message if the read fails, a marker text if it succeeds. The
// lambda copies the function pointer, so the wrapper can be stored and called after this function
// has returned.
template <class T>
std::function<std::string(std::string_view)> error_of(Result<T> (*read)(std::string_view)) {
  return [read](std::string_view text) {
    auto r = read(text);
    // The marker equals none of the expected messages, so a text that is wrongly accepted fails
    // the comparison in a readable way, without asking a successful result for its error.
    return r.ok() ? std::string("<read succeeded>") : r.error();
  };
}

TEST(GraphRecordsText, ReadErrors) {
  const auto index = error_of(deserialize_graph_index);
  const auto heading = error_of(deserialize_graph_heading);
  const auto link = error_of(deserialize_outgoing_link);
  // Everything after the version, closing brace included but without the opening one, so each case
  // supplies its own start. With just "{" in front the text is 77 characters long, which is the
  // column at which the missing version is reported.
  const std::string rest = R"("updated_at":"","files":{},"backlinks":{},"tags_index":{},"broken_links":[]})";
  // A default stands in for an absent key, not for null: a null context or link type is refused,
  // though both may be left out. An array that is too short is reported against the full number of
  // members, six for an outgoing link, even though four are enough. A seventh element of an index
  // array is trailing characters. Enum names must match in case, so "Wiki_Link" fails. The missing
  // tags of file "a" are reported at the end of that entry, column 66, not at the end of the
  // index.
  const std::vector<GraphErrorCase> cases = {
      {index, "{" + rest, "missing field `version` at line 1 column 77"},
      {index, R"({"version":1,"updated_at":"","files":{},"backlinks":{},"tags_index":{}})",
       "missing field `broken_links` at line 1 column 71"},
      {index, R"({"version":-1,)" + rest, "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {index, R"({"version":4294967296,)" + rest,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {index, R"({"version":1,"version":1,)" + rest, "duplicate field `version` at line 1 column 22"},
      {index, R"("x")", "invalid type: string \"x\", expected struct GraphIndex at line 1 column 3"},
      {index, R"([1,""])", "invalid length 2, expected struct GraphIndex with 6 elements at line 1 column 6"},
      {index, R"([1,"",{},{},{},[],7])", "trailing characters at line 1 column 19"},
      {index, R"({"version":1,"updated_at":"","files":{"a":{"file_type":"markdown"}},"backlinks":{},)"
              R"("tags_index":{},"broken_links":[]})",
       "missing field `tags` at line 1 column 66"},
      {error_of(deserialize_file_graph_entry), "7",
       "invalid type: integer `7`, expected struct FileGraphEntry at line 1 column 1"},
      {heading, R"({"text":"h","level":2.0,"line":1})",
       "invalid type: floating point `2.0`, expected usize at line 1 column 23"},
      {heading, R"({"text":"h","level":2,"line":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 31"},
      {heading, R"(["h",1])", "invalid length 2, expected struct GraphHeading with 3 elements at line 1 column 7"},
      {error_of(deserialize_backlink_entry), R"({"source":"s","display_text":"d","line":1})",
       "missing field `context` at line 1 column 42"},
      {error_of(deserialize_broken_link), R"({"source":"s","target":"t","line":1,"link_type":"Wiki_Link"})",
       "unknown variant `Wiki_Link`, expected one of `wiki_link`, `image_ref`, `markdown_link` at line 1 "
       "column 59"},
      {error_of(deserialize_broken_link), R"(["s","t"])",
       "invalid length 2, expected struct BrokenLink with 4 elements at line 1 column 9"},
      {link, R"({"target":"t","display_text":"d","line":1,"context":null})",
       "invalid type: null, expected a string at line 1 column 56"},
      {link, R"({"target":"t","display_text":"d","line":1,"link_type":null})", "expected value at line 1 column 55"},
      {link, R"({"target":"t","display_text":"d","line":1,"link_type":{"wiki_link":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 68"},
      {link, R"(["t","d","a"])", "invalid length 3, expected struct OutgoingLink with 6 elements at line 1 column 13"},
      {error_of(deserialize_link_type), R"("WikiLink")",
       "unknown variant `WikiLink`, expected one of `wiki_link`, `image_ref`, `markdown_link` at line 1 column 10"},
      {error_of(deserialize_link_type), R"({"wiki_link":null,"image_ref":null})", "expected value at line 1 column 17"},
      {error_of(deserialize_link_type), "[]", "expected value at line 1 column 1"},
      {error_of(deserialize_string_list), R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6"},
      {error_of(deserialize_tags_index_map), R"({"t":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 8"},
  };
  // EXPECT alone, so a wrong message does not stop the remaining rows, and the failing row's text
  // is printed with it.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

// ------------------------------------------------------------------ link replacements (command argument)

TEST(LinkReplacementValue, WritesTheReplyAndReadsTheArgument) {
  const std::vector<LinkReplacement> list = {{"notes/a.md", 4, "old", "new", LinkType::WikiLink},
                                             {"b.md", 0, "img/x.png", "media/x.png", LinkType::ImageRef}};
  const char* text =
      R"([{"file_path":"notes/a.md","line":4,"old_link_text":"old","new_link_text":"new","link_type":"wiki_link"},)"
      R"({"file_path":"b.md","line":0,"old_link_text":"img/x.png","new_link_text":"media/x.png",)"
      R"("link_type":"image_ref"}])";
  EXPECT_EQ(serialize_link_replacements(list), text);

  // The argument takes a different path from the stored records: the text is first parsed into a
  // value tree, and the records are then built from that tree. The rules for defaults and forms
  // therefore have to be checked again for this path.
  auto back = json::from_value<std::vector<LinkReplacement>>(*json::parse_value(text));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(serialize_link_replacements(*back), text);

  // Elements without link_type read as wiki links; the array form may stop before it.
  auto defaults = json::from_value<std::vector<LinkReplacement>>(*json::parse_value(
      R"([{"file_path":"a.md","line":1,"old_link_text":"x","new_link_text":"y"},["b.md",2,"p","q"],)"
      R"({"file_path":"c.md","line":3,"old_link_text":"m","new_link_text":"n","link_type":{"markdown_link":null}}])"));
  ASSERT_TRUE(defaults.ok()) << defaults.error();
  EXPECT_EQ(serialize_link_replacements(*defaults),
            R"([{"file_path":"a.md","line":1,"old_link_text":"x","new_link_text":"y","link_type":"wiki_link"},)"
            R"({"file_path":"b.md","line":2,"old_link_text":"p","new_link_text":"q","link_type":"wiki_link"},)"
            R"({"file_path":"c.md","line":3,"old_link_text":"m","new_link_text":"n","link_type":"markdown_link"}])");
}

// By the time a record is built from a value tree, the text it was parsed from is gone, so the
// messages carry no line or column. Some wording differs from the text reader too: a link type map
// with two keys is "expected map with a single key" here and "expected value" there.
TEST(LinkReplacementValue, ArgumentErrorsHaveNoPosition) {
  // A complete set of required members without braces, so the link type appended in a case is the
  // one thing wrong with it.
  const std::string base = R"("file_path":"a.md","line":1,"old_link_text":"x","new_link_text":"y")";
  // Where several members are wrong, the tree is walked in key order and not in text order: "line"
  // sorts before "old_link_text", so its fault is the one reported although it comes second in the
  // text. Arrays fail on both sides: three elements are too few for the four required members, and
  // six are more than the record has.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{" + base + R"(,"link_type":{}})", "invalid value: map, expected map with a single key"},
      {"{" + base + R"(,"link_type":{"wiki_link":null,"image_ref":null}})",
       "invalid value: map, expected map with a single key"},
      {"{" + base + R"(,"link_type":{"wiki_link":1}})", "invalid type: integer `1`, expected unit"},
      {"{" + base + R"(,"link_type":5})", "invalid type: integer `5`, expected string or map"},
      {"{" + base + R"(,"link_type":null})", "invalid type: null, expected string or map"},
      {"{" + base + R"(,"link_type":"Wiki_link"})",
       "unknown variant `Wiki_link`, expected one of `wiki_link`, `image_ref`, `markdown_link`"},
      {R"({"line":1,"old_link_text":"x","new_link_text":"y"})", "missing field `file_path`"},
      {R"({"file_path":"a.md","line":-1,"old_link_text":"x","new_link_text":"y"})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"file_path":"a.md","line":1.5,"old_link_text":"x","new_link_text":"y"})",
       "invalid type: floating point `1.5`, expected usize"},
      // several faults: the key that sorts first is reported
      {R"({"old_link_text":5,"line":"x","file_path":"a.md","new_link_text":"y"})",
       "invalid type: string \"x\", expected usize"},
      {R"(["a.md",1,"x"])", "invalid length 3, expected struct LinkReplacement with 5 elements"},
      {R"(["a.md",1,"x","y","wiki_link",0])", "invalid length 6, expected fewer elements in array"},
      {R"("a.md")", "invalid type: string \"a.md\", expected struct LinkReplacement"},
  };
  for (const auto& [text, message] : cases) {
    auto v = json::parse_value(text);
    // The text itself must be valid JSON, otherwise the failure would come from the parser and say
    // nothing about the conversion.
    ASSERT_TRUE(v.ok()) << text;
    auto r = link_replacement_from_value(*v);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
  // The braces build an object with the single key image_ref set to null, the same form that the
  // text reader accepts for an enum value.
  auto t = link_type_from_value(json::Value{{"image_ref", nullptr}});
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(*t, LinkType::ImageRef);
}

// ------------------------------------------------------------------ replies

TEST(GraphReplies, FileContextBacklinksAndSingleRecords) {
  // A context with nothing in it still writes all five lists as [], so a consumer finds each key
  // present.
  EXPECT_EQ(serialize_file_graph_context(FileGraphContext{}),
            R"({"tags":[],"links":[],"backlinks":[],"headings":[],"broken_links":[]})");
  const GraphIndex g = sample_index();
  // A reference into g, used to copy lists into the context below; g has to stay alive and
  // unchanged up to that point.
  const FileGraphEntry& a = g.files.at("notes/a.md");
  // Filled by position: tags, links, backlinks, headings, broken links. The backlinks are left
  // empty on purpose of the sample, and the entry's outgoing links appear in the reply under the
  // shorter key "links".
  FileGraphContext ctx{a.tags, a.outgoing_links, {}, a.headings, g.broken_links};
  EXPECT_EQ(serialize_file_graph_context(ctx),
            R"({"tags":["project"],"links":[{"target":"b","display_text":"B","anchor":"Intro","line":3,)"
            R"("context":"See [[b#Intro|B]]","link_type":"wiki_link"},{"target":"img.png","display_text":"img.png",)"
            R"("anchor":null,"line":5,"context":"![pic](img.png) below","link_type":"image_ref"}],"backlinks":[],)"
            R"("headings":[{"text":"Title","level":1,"line":0}],"broken_links":[{"source":"notes/a.md",)"
            R"("target":"missing","line":7,"link_type":"markdown_link"}]})");
  // The list stored under one key of the index is written as a bare array, without the path it
  // belongs to.
  EXPECT_EQ(serialize_backlink_entries(g.backlinks.at("b.md")),
            R"([{"source":"notes/a.md","display_text":"B","context":"See [[b#Intro|B]]","line":3}])");
  EXPECT_EQ(serialize_backlink_entries({}), "[]");
  // Written on its own, a record starts at the left margin, unlike the same record nested in the
  // index, where its members are indented further.
  EXPECT_EQ(serialize_graph_heading_pretty(GraphHeading{"T", 2, 4}),
            "{\n  \"text\": \"T\",\n  \"level\": 2,\n  \"line\": 4\n}");
  EXPECT_EQ(serialize_outgoing_link_pretty(OutgoingLink{"t", "d", std::nullopt, 1, "", LinkType::MarkdownLink}),
            "{\n  \"target\": \"t\",\n  \"display_text\": \"d\",\n  \"anchor\": null,\n  \"line\": 1,\n"
            "  \"context\": \"\",\n  \"link_type\": \"markdown_link\"\n}");
  // The quote within the path must be escaped, or the text would end early and no longer be valid
  // JSON.
  EXPECT_EQ(serialize_link_replacement(LinkReplacement{"a\"b.md", 1, "x", "y", LinkType::MarkdownLink}),
            R"({"file_path":"a\"b.md","line":1,"old_link_text":"x","new_link_text":"y","link_type":"markdown_link"})");
}

}  // namespace
}  // namespace velna
