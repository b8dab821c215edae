// Link resolution, the full build and the derived collections, on real files
// in temp folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "graph/graph_build.hpp"
#include "graph/graph_updates.hpp"
#include "graph/link_resolution.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::TempDir;

GraphFilesMap files_of(std::initializer_list<std::pair<const char*, const char*>> keys) {
  GraphFilesMap files;
  for (const auto& [key, type] : keys) files[key] = FileGraphEntry{type, {}, "inline", {}, {}, ""};
  return files;
}

OutgoingLink link(LinkType type, std::string target) {
  return OutgoingLink{std::move(target), "", std::nullopt, 0, "", type};
}

TEST(Resolution, WikiLinksByNameThenOnDisk) {
  TempDir root;
  root.write("Note.md", "");
  root.write("archive/note.md", "");
  root.write("Folder/Other.md", "");
  root.write("img/photo.png", "");
  root.write("notes/photo.png", "");
  root.write("deep/er/bundle.zip", "");
  root.write("plain", "");
  root.write("docs/ärger.md", "");
  root.write(".hidden/inside.md", "");
  const GraphFilesMap files = files_of({{"Note.md", "markdown"},
                                        {"archive/note.md", "markdown"},
                                        {"Folder/Other.md", "markdown"},
                                        {"img/photo.png", "image"},
                                        {"docs/ärger.md", "markdown"}});
  struct Case {
    std::string source, target;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"x.md", "Note", "Note.md"},                  // key plus ".md" before any match by name
      {"x.md", "other", "Folder/Other.md"},         // stem, ignoring case
      {"x.md", "photo", std::nullopt},              // an image matches by its whole name only
      {"x.md", "PHOTO.png", "img/photo.png"},       // whole name, ignoring case
      {"notes/a.md", "photo.png", "notes/photo.png"},  // a name with an extension: path first
      {"x.md", "ÄRGER", "docs/ärger.md"},           // Unicode lower case
      {"x.md", "plain", "plain"},                   // on disk, in the root
      {"x.md", "bundle.zip", "deep/er/bundle.zip"}, // found by name anywhere below the root
      {"x.md", "inside.md", std::nullopt},          // hidden folders are not searched
      {"x.md", ".hidden/inside", ".hidden/inside.md"},  // but reached by their path
      {"x.md", "/etc/passwd", std::nullopt},        // never outside the root
      {"x.md", "../../../etc/hostname", std::nullopt},
      {"x.md", "alias", "alias.md"},                // a link to a file inside: under its own name
      {"x.md", "leak", std::nullopt},               // a link to a file outside: no file
      {"x.md", "through/photo.png", "img/photo.png"},  // a folder link: the index's key
      {"x.md", "through/ghost", std::nullopt},
      {"x.md", "missing/../plain", "plain"},
      {"x.md", "docs/./ärger", "docs/ärger.md"},
      {"x.md", "plain/x", std::nullopt},            // a file is no folder
      {"x.md", "deep/er", std::nullopt},            // a folder is no file
  };
  TempDir outside;
  outside.write("secret.md", "");
  fs::create_symlink(root / "archive/note.md", root / "alias.md");
  fs::create_symlink(outside / "secret.md", root / "leak.md");
  fs::create_directory_symlink(root / "img", root / "through");
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_link(root.path(), c.source, link(LinkType::WikiLink, c.target), files), c.want) << c.target;
  }
}

TEST(Resolution, RelativeLinksFromTheLinkingFolder) {
  TempDir root;
  root.write("a/d.md", "");
  root.write("x.md", "");
  root.write("a/b.md", "");
  root.write("my%20note.md", "");
  root.write("Disk Only.md", "");
  root.write("Mixed.md", "");
  const GraphFilesMap files = files_of({{"a/d.md", "markdown"}, {"x.md", "markdown"}, {"a/b.md", "markdown"},
                                        {"mixed.md", "markdown"}});
  struct Case {
    std::string source, target;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a/b/c.md", "../d.md", "a/d.md"},
      {"a/b/c.md", "../../../x.md", "x.md"},  // ".." stops at the root
      {"a/b/c.md", "./", std::nullopt},       // a folder is no file
      {"c.md", "a//b.md", "a/b.md"},
      {"c.md", "/x.md", "x.md"},
      {"c.md", "my%20note.md", "my%20note.md"},  // no percent-decoding
      {"c.md", "Disk Only.md", "Disk Only.md"},  // on disk, not indexed: not broken
      {"c.md", "Mixed.md", "mixed.md"},          // the index's letter case wins
      {"c.md", ".", std::nullopt},
      {"c.md", "missing.md", std::nullopt},
      {"c.md", "disk only.md", std::nullopt},   // on disk names keep their case
      {"c.md", "linked/d.md", "a/d.md"},        // through a folder link: the key it leads to
      {"c.md", "linked/e.txt", "a/e.txt"},      // not indexed: where the file really is
      {"c.md", ".hidden/h.md", ".hidden/h.md"},
      {"c.md", "gone/away/x.md", std::nullopt},
      {"c.md", "x.md/y.md", std::nullopt},      // below a file
  };
  root.write("a/e.txt", "");
  root.write(".hidden/h.md", "");
  fs::create_directory_symlink(root / "a", root / "linked");
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_link(root.path(), c.source, link(LinkType::MarkdownLink, c.target), files), c.want)
        << c.source << " -> " << c.target;
  }
}

// Notes that share a name (the same note in several language folders): a
// wiki link means the one nearest the linking note, by the most leading
// folders in common, then the fewest folders, then key order. A target with
// folders names the end of a key's path, whole parts only, letter case
// ignored, with or without ".md".
TEST(Resolution, NamesakesNearestTheLinkingNoteAndPathSuffixes) {
  TempDir root;  // nothing on disk: the keys alone decide
  const GraphFilesMap files = files_of({{"Note.md", "markdown"},
                                        {"archive/note.md", "markdown"},
                                        {"de/Sync/Setup.md", "markdown"},
                                        {"en/Sync/Setup.md", "markdown"},
                                        {"en/Sync/Deep/More/Setup.md", "markdown"},
                                        {"fr/Setup.txt", "text"},
                                        {"ja/ui/設定.md", "markdown"},
                                        {"zh-TW/ui/設定.md", "markdown"},
                                        {"x/y/Plan.md", "markdown"},
                                        {"z/Plan.md", "markdown"},
                                        {"de/img/logo.png", "image"},
                                        {"en/img/logo.png", "image"}});
  struct Case {
    std::string source, target;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"zh-TW/團隊/a.md", "設定", "zh-TW/ui/設定.md"},  // its own language folder
      {"ja/チーム/a.md", "設定", "ja/ui/設定.md"},
      {"ko/a.md", "設定", "ja/ui/設定.md"},         // none nearer: key order
      {"a.md", "Plan", "z/Plan.md"},                // the fewest folders
      {"x/a.md", "plan", "x/y/Plan.md"},            // a shared folder before fewer folders
      {"en/Sync/Deep/a.md", "Setup", "en/Sync/Deep/More/Setup.md"},
      {"en/Sync/a.md", "setup", "en/Sync/Setup.md"},
      {"fr/a.md", "SETUP", "fr/Setup.txt"},         // the stem of a text file, any case
      {"archive/x.md", "Note", "Note.md"},          // a key plus ".md" before any name
      {"archive/x.md", "note", "archive/note.md"},  // no such key: the nearest by name
      {"en/a.md", "logo.png", "en/img/logo.png"},
      // Targets with folders.
      {"en/Guide/a.md", "Sync/Setup", "en/Sync/Setup.md"},
      {"de/a.md", "SYNC/setup.md", "de/Sync/Setup.md"},
      {"a.md", "Sync/Setup", "de/Sync/Setup.md"},
      {"en/Sync/a.md", "Sync/Setup", "en/Sync/Setup.md"},  // not beside it: by its path's end
      {"de/a.md", "More/Setup", "en/Sync/Deep/More/Setup.md"},
      {"fr/a.md", "img/logo.png", "de/img/logo.png"},
      {"en/a.md", "img/logo.png", "en/img/logo.png"},  // from the linking folder first
      {"en/a.md", "ync/Setup", std::nullopt},          // whole parts only
      {"en/a.md", "Deep/Setup", std::nullopt},
      {"en/a.md", "Sync/Setup.txt", std::nullopt},
      {"en/a.md", "Sync/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_link(root.path(), c.source, link(LinkType::WikiLink, c.target), files), c.want)
        << c.source << " -> " << c.target;
  }
  // Without a linking note, from the root.
  EXPECT_EQ(resolve_wiki_link(root.path(), "", "設定", files), "ja/ui/設定.md");
  EXPECT_EQ(resolve_wiki_link(root.path(), "zh-TW/a.md", "設定", files), "zh-TW/ui/設定.md");
}

TEST(Resolution, TheDiskSearchNeverLoopsOrLeavesTheProject) {
  TempDir root, outside;
  outside.write("secret.md", "");
  root.write("a/note.txt", "");
  fs::create_directory_symlink(root / "a", root / "a/loop");
  fs::create_directory_symlink(outside.path(), root / "out");
  const GraphFilesMap files;
  EXPECT_EQ(resolve_wiki_link(root.path(), "", "note.txt", files), "a/note.txt");
  EXPECT_EQ(resolve_wiki_link(root.path(), "", "secret.md", files), std::nullopt);
  EXPECT_EQ(resolve_wiki_link(root.path(), "", "out/secret", files), std::nullopt);
}

TEST(Slug, HeadingSlugs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Getting Started", "getting-started"}, {"Q&A: Notes", "qa-notes"},  {"1.2 Setup", "12-setup"},
      {"__init__", "init"},                   {"  A -- B  ", "a-b"},       {"Überblick und Ziele", "überblick-und-ziele"},
      {"Ⅻ ½", "ⅻ-½"},                         {"a\tb", "ab"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(heading_slug(text), slug) << text;
}

struct BuiltProject : ::testing::Test {
  TempDir root;
  GraphIndex build() { return build_graph_index(root.path()); }
};

TEST_F(BuiltProject, KindsAndEntries) {
  root.write("a.md", "# A\ntags: [draft, draft, Draft]\nSee [[b]] and [x](x.md).\n");
  root.write("b.md", "# B\n");
  root.write("report.pdf", "%PDF");
  root.write("data.csv", "[[a]]\n");
  root.write("cp1252.txt", "caf\xE9 [[b]]\n");
  root.write("bad.md", "\xFF\xFE\xFD not utf-8 [[b]]");
  root.write("notes.txt", std::string(64, '\0') + "[[b]]");
  root.write("tool.exe", "MZ");
  root.write("node_modules/m.md", "[[b]]");

  const GraphIndex g = build();
  EXPECT_EQ(g.version, 1u);
  EXPECT_TRUE(g.updated_at.ends_with("+00:00"));
  std::vector<std::string> keys;
  for (const auto& [k, e] : g.files) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"a.md", "b.md", "cp1252.txt", "data.csv", "report.pdf"}));
  EXPECT_EQ(g.files.at("data.csv").file_type, "text");
  EXPECT_EQ(g.files.at("cp1252.txt").outgoing_links.at(0).context, "café [[b]]");
  const auto& pdf = g.files.at("report.pdf");
  EXPECT_EQ(pdf.file_type, "pdf");
  EXPECT_EQ(pdf.tags_source, "none");
  EXPECT_EQ(pdf.content_hash, "");
  EXPECT_EQ(g.files.at("a.md").content_hash.size(), 64u);

  EXPECT_EQ(g.backlinks.at("b.md").size(), 2u);
  EXPECT_EQ(g.backlinks.at("b.md")[0].source, "a.md");
  EXPECT_EQ(g.backlinks.at("b.md")[1].source, "cp1252.txt");
  EXPECT_EQ(g.backlinks.at("a.md").at(0).source, "data.csv");
  ASSERT_EQ(g.broken_links.size(), 1u);
  EXPECT_EQ(g.broken_links[0].target, "x.md");
  EXPECT_EQ(g.broken_links[0].link_type, LinkType::MarkdownLink);
  EXPECT_EQ(g.tags_index.at("draft"), (std::vector<SharedText>{"a.md", "a.md"}));
  EXPECT_EQ(g.tags_index.at("Draft"), (std::vector<SharedText>{"a.md"}));
}

TEST_F(BuiltProject, SameFileAnchorsAgainstHeadings) {
  root.write("h.md",
             "# Intro Section\n# STRAßE\n"
             "[a](#intro-section) [b](#Intro_Section) [[#intro section]] [[#intro-section]]\n"
             "[[#straße]] [[#strasse]] ![i]() [[Missing#Part]] [c](#)\n");
  const GraphIndex g = build();
  std::vector<std::string> broken;
  for (const auto& b : g.broken_links) broken.push_back(b.target.str());
  // Within a line wiki links come before Markdown links.
  EXPECT_EQ(broken, (std::vector<std::string>{"#intro-section", "#Intro_Section", "#strasse", "Missing"}));
}

TEST_F(BuiltProject, EmptyOrMissingRoot) {
  const GraphIndex g = build();
  EXPECT_TRUE(g.files.empty() && g.backlinks.empty() && g.tags_index.empty() && g.broken_links.empty());
  EXPECT_TRUE(build_graph_index(root / "nowhere").files.empty());
}

// A single-file update gives what a full recompute gives: the same backlinks,
// broken links and tag index, in the same order.
TEST_F(BuiltProject, SingleFileUpdateEqualsFullRecompute) {
  for (int i = 0; i < 30; ++i) {
    root.write("n" + std::to_string(i) + ".md", "tags: [t" + std::to_string(i % 3) + "]\n[[n" +
                                                   std::to_string((i + 1) % 30) + "]] [[gone]] [x](n" +
                                                   std::to_string((i * 7) % 30) + ".md)\n");
  }
  GraphIndex g = build();
  const std::vector<std::string> edits = {
      "tags: [t9, t0]\n[[n1]] [[n1]] [[nope]]\n[y](#h)\n",  // more links, a new tag, a broken anchor
      "# h\nno links at all\n",
      "tags: [t1]\n[[N20]]\n",
  };
  for (const auto& text : edits) {
    root.write("n15.md", text);
    EXPECT_TRUE(update_graph_file(g, root.path(), "n15.md"));
    GraphIndex full = g;
    recompute_graph_links(full, root.path());
    EXPECT_EQ(json::to_compact(g), json::to_compact(full)) << text;
  }
  const std::string before = g.updated_at;
  EXPECT_FALSE(update_graph_file(g, root.path(), "n15.md"));  // unchanged text: nothing, not even the stamp
  EXPECT_EQ(g.updated_at, before);
}

// A build of hundreds of files is split among threads: resolved once per
// distinct target, gathered by counting. It must give exactly what
// resolving each file's links on its own and adding them in key order gives.
TEST_F(BuiltProject, AFullBuildOfHundredsEqualsOneFileAtATime) {
  constexpr int kNotes = 400;
  const auto note = [](int i) { return "area-" + std::to_string(i % 7) + "/n" + std::to_string(i) + ".md"; };
  root.write("pic.png", "PNG");
  root.write("data.bin", "not a document");      // on disk, under no key
  root.write("deep/inner/found.bin", "nested");  // found by name on disk
  for (int i = 0; i < kNotes; ++i) {
    const int j = (i * 7 + 3) % kNotes;
    root.write(note(i), "tags: [t" + std::to_string(i % 4) + "]\n" +
                            "[[n" + std::to_string(j) + "]] and [[N" + std::to_string((i + 1) % kNotes) + "|next]]\n" +
                            "[[missing " + std::to_string(i % 13) + "]] [[n" + std::to_string(i % 5) + "#Top]]\n" +
                            "[up](../" + note(j) + ") [gone](../nowhere/" + std::to_string(i) + ".md)\n" +
                            "![p](../pic.png) [d](../data.bin) [[data.bin]] [[found.bin]] [self](#top)\n# Top\n");
  }
  const GraphIndex g = build();
  ASSERT_EQ(g.files.size(), static_cast<size_t>(kNotes + 1));
  EXPECT_EQ(g.backlinks.at("data.bin").size(), static_cast<size_t>(2 * kNotes));
  EXPECT_EQ(g.backlinks.at("deep/inner/found.bin").size(), static_cast<size_t>(kNotes));
  EXPECT_EQ(g.backlinks.at("area-0/n0.md").size(), static_cast<size_t>(kNotes / 5 + 3));

  GraphIndex one_at_a_time = g;
  one_at_a_time.backlinks.clear();
  one_at_a_time.broken_links.clear();
  one_at_a_time.tags_index.clear();
  for (const auto& [key, entry] : g.files) recompute_links_of_file(one_at_a_time, root.path(), key.str(), nullptr);
  EXPECT_EQ(json::to_compact(g), json::to_compact(one_at_a_time));
}

}  // namespace
}  // namespace velna
