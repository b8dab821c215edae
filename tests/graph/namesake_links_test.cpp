// Wiki links in a vault whose notes share names across language folders, and
// links written with part of a folder path: built, kept current through
// every kind of change, resolved for the page and rewritten after renames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "graph/graph_build.hpp"
#include "graph/graph_updates.hpp"
#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::read_file;
using velna::testing::TempDir;

// The same note names in the folders of four languages; links by name, by
// name with a folder, with headings and aliases, in several letter cases.
const std::vector<std::pair<std::string, std::string>> kVault = {
    {"README.md", "# Start\n[[Settings]] and [[Sync/Security and privacy#Encryption]]\n"},
    {"en/Settings.md", "# Settings\n## Files and links\n"},
    {"en/Sync/Set up Sync.md",
     "# Set up Sync\nRead [[Security and privacy#Encryption]] and\n"
     "[[Sync/Security and privacy#Encryption|the privacy note]], then [[Settings#Files and links]].\n"},
    {"en/Sync/Security and privacy.md", "# Security and privacy\n## Encryption\n"},
    {"en/Guide/Start.md", "[[Settings]] [[Sync/Security and privacy]]\n[[sync/SECURITY and privacy.md]] [[Set up Sync]]\n"},
    {"de/Settings.md", "# Einstellungen\n"},
    {"de/Sync/Sync einrichten.md",
     "[[Sync/Sicherheit und Datenschutz#Verschlüsselung]] [[Settings]]\n[[Sync/Security and privacy]]\n"},
    {"de/Sync/Sicherheit und Datenschutz.md", "# Sicherheit und Datenschutz\n## Verschlüsselung\n"},
    {"de/Sync/Security and privacy.md", "# Noch nicht übersetzt\n"},
    {"ja/ユーザーインターフェイス/設定.md", "# 設定\n"},
    {"ja/チーム/ライセンス.md", "[[設定]]\n"},
    {"zh-TW/使用者介面/設定.md", "# 設定\n## 外觀\n"},
    {"zh-TW/團隊/商業授權.md", "[[設定]] and [[設定#外觀]]\n"},
};

void write_vault(const TempDir& dir, bool backwards = false) {
  auto files = kVault;
  if (backwards) std::reverse(files.begin(), files.end());
  for (const auto& [rel, text] : files) dir.write(rel, text);
}

// The index as text without its stamp, to compare two graphs.
std::string graph_text(GraphIndex g) {
  g.updated_at.clear();
  return json::to_compact(g);
}

std::vector<std::string> sources_of(const GraphIndex& g, const std::string& key) {
  std::vector<std::string> out;
  if (const auto it = g.backlinks.find(key); it != g.backlinks.end()) {
    for (const auto& b : it->second) out.push_back(b.source.str() + ":" + std::to_string(b.line));
  }
  return out;
}

struct NamesakeVault : ::testing::Test {
  TempDir root;
  NamesakeVault() { write_vault(root); }
  GraphIndex build() { return build_graph_index(root.path()); }
  // The graph after a change equals a full build of the folder as it is now.
  void expect_as_built(const GraphIndex& g, const std::string& step) {
    EXPECT_EQ(graph_text(g), graph_text(build())) << step;
  }
};

TEST_F(NamesakeVault, EachLinkLeadsToTheNamesakeNearestItsNote) {
  const GraphIndex g = build();
  EXPECT_TRUE(g.broken_links.empty()) << json::to_compact(g.broken_links);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"zh-TW/使用者介面/設定.md", {"zh-TW/團隊/商業授權.md:0", "zh-TW/團隊/商業授權.md:0"}},
      {"ja/ユーザーインターフェイス/設定.md", {"ja/チーム/ライセンス.md:0"}},
      // The root's note ties between the languages: key order.
      {"de/Settings.md", {"README.md:1", "de/Sync/Sync einrichten.md:0"}},
      {"en/Settings.md", {"en/Guide/Start.md:0", "en/Sync/Set up Sync.md:2"}},
      {"en/Sync/Security and privacy.md",
       {"en/Guide/Start.md:0", "en/Guide/Start.md:1", "en/Sync/Set up Sync.md:1", "en/Sync/Set up Sync.md:2"}},
      {"de/Sync/Security and privacy.md", {"README.md:1", "de/Sync/Sync einrichten.md:1"}},
      {"de/Sync/Sicherheit und Datenschutz.md", {"de/Sync/Sync einrichten.md:0"}},
  };
  for (const auto& [key, sources] : want) EXPECT_EQ(sources_of(g, key), sources) << key;

  // The same graph however the files came to be, and link by link.
  TempDir other;
  write_vault(other, true);
  EXPECT_EQ(graph_text(g), graph_text(build_graph_index(other.path())));
  GraphIndex one_at_a_time = g;
  one_at_a_time.backlinks.clear();
  one_at_a_time.broken_links.clear();
  one_at_a_time.tags_index.clear();
  for (const auto& [key, entry] : g.files) recompute_links_of_file(one_at_a_time, root.path(), key.str(), nullptr);
  EXPECT_EQ(graph_text(g), graph_text(one_at_a_time));
}

// A nearer namesake appears and goes, a namesake is renamed, a folder is
// renamed, notes change one by one and in a batch: after each, the graph is
// what a full build gives.
TEST_F(NamesakeVault, EveryChangeLeavesWhatAFullBuildGives) {
  GraphIndex g = build();
  const std::string linking = "zh-TW/團隊/商業授權.md";

  root.write("zh-TW/團隊/設定.md", "# 設定 of the team\n");
  update_graph_file(g, root.path(), "zh-TW/團隊/設定.md");
  EXPECT_EQ(sources_of(g, "zh-TW/團隊/設定.md"), (std::vector<std::string>{linking + ":0", linking + ":0"}));
  EXPECT_FALSE(g.backlinks.contains("zh-TW/使用者介面/設定.md"));
  expect_as_built(g, "a nearer namesake added");

  root.write(linking, "[[設定#外觀]]\n[[設定]] [[Settings]]\n");
  update_graph_file(g, root.path(), linking);
  expect_as_built(g, "the linking note changed");

  fs::remove(root / "zh-TW/團隊/設定.md");
  update_graph_file(g, root.path(), "zh-TW/團隊/設定.md");
  EXPECT_EQ(sources_of(g, "zh-TW/使用者介面/設定.md"), (std::vector<std::string>{linking + ":0", linking + ":1"}));
  expect_as_built(g, "the nearer namesake deleted");

  // Renamed without its links rewritten: the Japanese note's link now finds
  // the Chinese namesake, the only one left.
  fs::rename(root / "ja/ユーザーインターフェイス/設定.md", root / "ja/ユーザーインターフェイス/環境設定.md");
  rename_graph_file(g, "ja/ユーザーインターフェイス/設定.md", "ja/ユーザーインターフェイス/環境設定.md");
  recompute_graph_links(g, root.path());
  EXPECT_EQ(sources_of(g, "zh-TW/使用者介面/設定.md").front(), "ja/チーム/ライセンス.md:0");
  expect_as_built(g, "a namesake renamed");

  fs::rename(root / "en/Sync", root / "en/Synchronisation");
  rename_graph_folder(g, "en/Sync", "en/Synchronisation");
  recompute_graph_links(g, root.path());
  expect_as_built(g, "a folder renamed");

  root.write("en/Guide/Settings.md", "# Nearer settings\n");
  root.write("en/Guide/Start.md", "[[Settings]] [[Guide/Settings]] [[Synchronisation/Security and privacy]]\n");
  root.write("de/Sync/Sync einrichten.md", "[[Settings]] [[Sync/Security and privacy]]\n");
  EXPECT_TRUE(refresh_graph_paths(g, root.path(), {"en/Guide/Settings.md", "en/Guide/Start.md", "de/Sync/Sync einrichten.md"}));
  expect_as_built(g, "a batch with a new namesake");
  root.write("de/Sync/Sync einrichten.md", "[[Settings]]\n");
  EXPECT_TRUE(refresh_graph_paths(g, root.path(), {"de/Sync/Sync einrichten.md"}));
  expect_as_built(g, "a batch of one changed note");
}

// The commands the page and the connector use, through velna-cli.
struct NamesakeCommands : ::testing::Test {
  TempDir home, project;
  NamesakeCommands() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    write_vault(project);
  }
  std::string open_args() const { return "{\"path\":" + json_string(project.str()) + "}"; }

  // The held graph equals what a rebuild makes now (which then holds).
  static void expect_as_rebuilt(CliSession& cli, const std::string& step) {
    static const std::regex stamp(R"re("updated_at": ?"[^"]*")re");
    const std::string held = std::regex_replace(cli.ok("get_graph_index"), stamp, "");
    EXPECT_EQ(held, std::regex_replace(cli.ok("rebuild_graph_index"), stamp, "")) << step;
  }
  // The rewrites the page offers: those whose text changes.
  static std::string changed_only(const std::string& replacements) {
    static const std::regex unchanged(R"re(,?\{[^{}]*"old_link_text":("[^"]*"),"new_link_text":\1[^{}]*\})re");
    std::string out = std::regex_replace(replacements, unchanged, "");
    if (out.starts_with("[,")) out.erase(1, 1);
    return out;
  }
};

TEST_F(NamesakeCommands, ResolvingForTheNoteTheLinkStandsIn) {
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_NE(cli.ok("rebuild_graph_index"), "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"j({"target":"設定","sourcePath":"zh-TW/團隊/商業授權.md"})j", R"j("zh-TW/使用者介面/設定.md")j"},
      {R"j({"target":"設定","sourcePath":"ja/チーム/ライセンス.md"})j", R"j("ja/ユーザーインターフェイス/設定.md")j"},
      {R"j({"target":"設定"})j", R"j("ja/ユーザーインターフェイス/設定.md")j"},  // from the root
      {R"j({"target":"Settings","sourcePath":"de/Neu.md"})j", R"j("de/Settings.md")j"},  // a note not saved yet
      {R"j({"target":"Sync/Sicherheit und Datenschutz","sourcePath":"de/Sync/Sync einrichten.md"})j",
       R"j("de/Sync/Sicherheit und Datenschutz.md")j"},
      {R"j({"target":"sync/security AND privacy.md","sourcePath":"en/Guide/Start.md"})j",
       R"j("en/Sync/Security and privacy.md")j"},
      {R"j({"target":"Sync/Security and privacy"})j", R"j("de/Sync/Security and privacy.md")j"},
      {R"j({"target":"Guide/Nowhere","sourcePath":"en/Guide/Start.md"})j", "null"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(cli.ok("resolve_wiki_link_command", args), want) << args;
  EXPECT_EQ(cli.finish(), 0);
}

// Renaming one of several namesakes offers only the links that lead to it;
// renaming a folder rewrites the links written with it, keeping their form.
TEST_F(NamesakeCommands, RenamesRewriteOnlyTheLinksThatLeadThere) {
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", open_args()), "null");
  ASSERT_NE(cli.ok("rebuild_graph_index"), "");

  const std::string renamed = R"j({"oldPath":"ja/ユーザーインターフェイス/設定.md","newPath":"ja/ユーザーインターフェイス/環境設定.md"})j";
  const std::string offer = cli.ok("scan_rename_link_updates", renamed);
  EXPECT_EQ(offer, R"j([{"file_path":"ja/チーム/ライセンス.md","line":0,"old_link_text":"設定","new_link_text":"環境設定",)j"
                   R"j("link_type":"wiki_link"}])j");
  ASSERT_EQ(cli.ok("rename_item", renamed), "null");
  EXPECT_EQ(cli.ok("apply_rename_link_updates", "{\"replacements\":" + offer + "}"), R"j(["ja/チーム/ライセンス.md"])j");
  EXPECT_EQ(read_file(project / "ja/チーム/ライセンス.md"), "[[環境設定]]\n");
  EXPECT_EQ(read_file(project / "zh-TW/團隊/商業授權.md"), "[[設定]] and [[設定#外觀]]\n");
  expect_as_rebuilt(cli, "after a namesake's rename");

  const std::string folder = R"j({"oldPath":"en/Sync","newPath":"en/Synchronisation"})j";
  const std::string links = changed_only(cli.ok("scan_rename_link_updates", folder));
  EXPECT_EQ(links,
            R"j([{"file_path":"en/Guide/Start.md","line":0,"old_link_text":"Sync/Security and privacy",)j"
            R"j("new_link_text":"Synchronisation/Security and privacy","link_type":"wiki_link"},)j"
            R"j({"file_path":"en/Guide/Start.md","line":1,"old_link_text":"sync/SECURITY and privacy.md",)j"
            R"j("new_link_text":"Synchronisation/Security and privacy.md","link_type":"wiki_link"},)j"
            R"j({"file_path":"en/Sync/Set up Sync.md","line":2,"old_link_text":"Sync/Security and privacy#Encryption",)j"
            R"j("new_link_text":"Synchronisation/Security and privacy#Encryption","link_type":"wiki_link"}])j");
  ASSERT_EQ(cli.ok("rename_item", folder), "null");
  const std::string moved = std::regex_replace(links, std::regex("en/Sync/Set up"), "en/Synchronisation/Set up");
  EXPECT_EQ(cli.ok("apply_rename_link_updates", "{\"replacements\":" + moved + "}"),
            R"j(["en/Guide/Start.md","en/Synchronisation/Set up Sync.md"])j");
  EXPECT_EQ(read_file(project / "en/Guide/Start.md"),
            "[[Settings]] [[Synchronisation/Security and privacy]]\n"
            "[[Synchronisation/Security and privacy.md]] [[Set up Sync]]\n");
  EXPECT_EQ(read_file(project / "en/Synchronisation/Set up Sync.md"),
            "# Set up Sync\nRead [[Security and privacy#Encryption]] and\n"
            "[[Synchronisation/Security and privacy#Encryption|the privacy note]], then [[Settings#Files and links]].\n");
  EXPECT_EQ(read_file(project / "de/Sync/Sync einrichten.md"),
            "[[Sync/Sicherheit und Datenschutz#Verschlüsselung]] [[Settings]]\n[[Sync/Security and privacy]]\n");
  EXPECT_EQ(cli.ok("get_backlinks", R"j({"filePath":"en/Synchronisation/Security and privacy.md"})j").find("README"),
            std::string::npos);
  EXPECT_NE(cli.ok("get_graph_index").find(R"j("broken_links":[])j"), std::string::npos);
  expect_as_rebuilt(cli, "after a folder's rename");

  // A nearer namesake written and deleted through the commands.
  ASSERT_EQ(cli.ok("write_file", R"j({"path":"zh-TW/團隊/設定.md","content":"# 設定\n"})j"), "null");
  EXPECT_NE(cli.ok("get_backlinks", R"j({"filePath":"zh-TW/團隊/設定.md"})j").find("商業授權"), std::string::npos);
  expect_as_rebuilt(cli, "after a nearer namesake was written");
  ASSERT_EQ(cli.ok("delete_item", R"j({"path":"zh-TW/團隊/設定.md"})j"), "null");
  expect_as_rebuilt(cli, "after it was deleted");
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
