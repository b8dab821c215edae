// The link rewrite after a rename against other writers and kills, and the
// links panel's edits as Velna's own versions, through real velna-cli
// processes on real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::read_file;
using velna::testing::TempDir;

constexpr std::string_view kFirst = "# One\n[[b]] first\n";
constexpr std::string_view kSecond = "[[b]] second\n";

// A file's text changed in place: the same inode, as an editor that writes
// into the file does.
void write_in_place(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// What a case does while the rewrite runs, told which note is about to be
// written (its temp file just appeared) or was just put in place.
enum class Moment { TempMade, Placed };
struct Interference {
  Moment moment = Moment::TempMade;
  // Called with the rewriting process stopped; false when the moment came
  // too late to show the case (the round is run again).
  std::function<bool(CliSession&, const TempDir&, const std::string& note)> act;
};

struct Round {
  std::string reply;  // the apply's reply line, none when the process was killed
  std::string note;   // the note the interference met
};

struct LinkRewrite : ::testing::Test {
  TempDir home;
  LinkRewrite() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  }

  // b.md, linked from one.md and two.md, renamed to bee.md; `before` runs
  // between the scan and the apply, `during` while it runs.
  std::optional<Round> run(const TempDir& project, const std::function<void(const TempDir&)>& before,
                           const std::optional<Interference>& during) {
    project.write("b.md", "# B\n");
    project.write("one.md", kFirst);
    project.write("two.md", kSecond);
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
    EXPECT_NE(cli.ok("rebuild_graph_index"), "");
    const std::string found = cli.ok("scan_rename_link_updates", R"j({"oldPath":"b.md","newPath":"bee.md"})j");
    EXPECT_EQ(nlohmann::json::parse(found).size(), 2u) << found;
    EXPECT_EQ(cli.ok("rename_item", R"j({"oldPath":"b.md","newPath":"bee.md"})j"), "null");
    if (before) before(project);

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    ::inotify_add_watch(watch, project.str().c_str(), IN_CREATE | IN_MOVED_TO);
    Round round;
    std::thread apply([&] { round.reply = cli.call("apply_rename_link_updates", "{\"replacements\":" + found + "}"); });
    bool shown = !during;
    for (bool done = !during; !done;) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) break;
      alignas(inotify_event) char buffer[8192];
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (char* at = buffer; n > 0 && at < buffer + n && !done;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + ev->len;
        const std::string name = ev->len ? ev->name : "";
        const bool temp = (ev->mask & IN_CREATE) && name.starts_with(".") && name.find(".tmp.velna-") != std::string::npos;
        const bool placed = (ev->mask & IN_MOVED_TO) && (name == "one.md" || name == "two.md");
        if ((during->moment == Moment::TempMade && !temp) || (during->moment == Moment::Placed && !placed)) continue;
        cli.signal(SIGSTOP);
        round.note = temp ? name.substr(1, name.find(".tmp.velna-") - 1) : name;
        shown = during->act(cli, project, round.note);
        cli.signal(SIGCONT);
        done = true;
      }
    }
    ::close(watch);
    apply.join();
    cli.finish();
    if (!shown) return std::nullopt;
    return round;
  }

  // Runs a case whose interference may come too late, until it is shown.
  std::pair<std::unique_ptr<TempDir>, Round> run_until_shown(const Interference& during) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      auto project = std::make_unique<TempDir>();
      if (auto round = run(*project, {}, during)) return {std::move(project), *round};
    }
    ADD_FAILURE() << "the rewrite never stopped before its write";
    return {std::make_unique<TempDir>(), Round{}};
  }

  // The project opened again, as the next start does. A lock of the
  // versions store made the instant before the kill, too late to be noted
  // in the rewrite's record, holds the rewrite back until it is stale
  // (15 s): it is aged past that, and the project opened once more.
  void reopen(const TempDir& project) {
    const auto open = [&] {
      CliSession cli(home.str());
      EXPECT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
      EXPECT_EQ(cli.finish(), 0);
    };
    open();
    const fs::path journal = project / ".velna.nosync/journal";
    if (!fs::exists(journal) || fs::is_empty(journal)) return;
    for (const char* lock : {".velna.nosync/versions.lock", ".velna.nosync/activity.json.lock"}) {
      if (fs::exists(project / lock)) velna::testing::set_age_seconds(project / lock, 20);
    }
    open();
  }

  nlohmann::json versions(const TempDir& project, const std::string& note) {
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
    auto list = nlohmann::json::parse(cli.ok("get_file_versions", "{\"filePath\":" + json_string(note) + "}"));
    EXPECT_EQ(cli.finish(), 0);
    return list;
  }
};

std::string rewritten(std::string_view text) {
  std::string out(text);
  out.replace(out.find("[[b]]"), 5, "[[bee]]");
  return out;
}

std::string other_note(const std::string& note) { return note == "one.md" ? "two.md" : "one.md"; }

// The newest version of a note holds its text as it is, recorded by Velna.
void newest_is_velnas(const nlohmann::json& versions, std::string_view what) {
  ASSERT_FALSE(versions.empty()) << what;
  EXPECT_EQ(versions[0]["source"]["type"], "system") << what << ": " << versions.dump();
  EXPECT_EQ(versions[0]["description"], "Links updated after a rename") << what;
}

TEST_F(LinkRewrite, EditsKillsAndVersionsAroundTheRewrite) {
  // Edits between the scan and the apply: moved links are found again, a
  // note whose link is gone is named, and the page is told not all went.
  {
    TempDir project;
    auto round = run(project, [](const TempDir& p) { p.write("one.md", std::string("added\nabove\n") + std::string(kFirst)); },
                     std::nullopt);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->reply, R"j({"ok":["one.md","two.md"]})j") << "lines added above the link";
    EXPECT_EQ(read_file(project / "one.md"), "added\nabove\n" + rewritten(kFirst));
  }
  {
    TempDir project;
    auto round = run(project, [](const TempDir& p) { p.write("two.md", "no link now\n"); }, std::nullopt);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->reply, R"j({"error":"Links could not be updated in two.md (a link to the old name was no longer there) (updated: one.md)"})j")
        << "a link removed since the scan";
    EXPECT_EQ(read_file(project / "one.md"), rewritten(kFirst));
    EXPECT_EQ(read_file(project / "two.md"), "no link now\n");
  }

  // An edit of the note not yet written, made while another note is
  // written: its edit stays, and its link is rewritten in it. The rewrite is
  // stopped only once its first temp file is seen, so on a busy machine it
  // may have read the other note already: then that note is named and keeps
  // the edit without the new link, and the case is tried again until the
  // edit came first.
  {
    bool shown = false;
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
      TempDir project;
      const auto round = run(project, {},
                             Interference{Moment::TempMade, [](CliSession&, const TempDir& p, const std::string& note) {
                                            p.write(other_note(note), "edited meanwhile\n" + read_file(p / other_note(note)));
                                            return true;
                                          }});
      ASSERT_TRUE(round);
      const std::string other = other_note(round->note);
      const std::string old_text(other == "one.md" ? kFirst : kSecond);
      if (round->reply.find(other + " (it was changed by another program while its links were updated)") !=
          std::string::npos) {
        EXPECT_EQ(read_file(project / other), "edited meanwhile\n" + old_text) << "the edit came after the read";
        continue;
      }
      EXPECT_EQ(round->reply, R"j({"ok":["one.md","two.md"]})j");
      EXPECT_EQ(read_file(project / other), "edited meanwhile\n" + rewritten(old_text));
      shown = true;
    }
    EXPECT_TRUE(shown) << "the edit never came before the other note's read";
  }

  // An edit of the note being written, between its read and its write: the
  // edit is never overwritten, and the note is named.
  {
    const auto [dir, round] = run_until_shown(
        Interference{Moment::TempMade, [](CliSession&, const TempDir& p, const std::string& note) {
                                const std::string now = read_file(p / note);
                                if (now.find("[[b]]") == std::string::npos) return false;  // already written
                                write_in_place(p / note, "typed meanwhile " + now);
                                return true;
                              }});
    ASSERT_FALSE(round.note.empty());
    EXPECT_NE(round.reply.find(round.note + " (it was changed by another program while its links were updated)"),
              std::string::npos)
        << round.reply;
    EXPECT_EQ(read_file(*dir / round.note).substr(0, 16), "typed meanwhile ");
    EXPECT_NE(read_file(*dir / round.note).find("[[b]]"), std::string::npos);
  }

  // A kill during the rewrite, before a note's write or right after it (and
  // so before its version): the next opening finishes every note, each with
  // its version of Velna's.
  for (const Moment moment : {Moment::TempMade, Moment::Placed}) {
    const char* what = moment == Moment::TempMade ? "killed before a write" : "killed right after a write";
    TempDir project;
    const auto round = run(project, {}, Interference{moment, [](CliSession& cli, const TempDir&, const std::string&) {
                                                       cli.signal(SIGKILL);
                                                       return true;
                                                     }});
    ASSERT_TRUE(round) << what;
    reopen(project);
    EXPECT_EQ(read_file(project / "one.md"), rewritten(kFirst)) << what;
    EXPECT_EQ(read_file(project / "two.md"), rewritten(kSecond)) << what;
    for (const std::string note : {"one.md", "two.md"}) {
      const auto list = versions(project, note);
      newest_is_velnas(list, what);
      ASSERT_FALSE(list.empty());
    }
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
    EXPECT_EQ(nlohmann::json::parse(cli.ok("get_working_changes"))["files_modified"], nlohmann::json::array()) << what;
    EXPECT_EQ(cli.finish(), 0);
    const auto journal = project / ".velna.nosync/journal";
    EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal)) << what;
  }
}

// The links panel's edits are Velna's own writes: each leaves a version of
// its new text recorded by Velna, so nothing Velna wrote shows as changed
// outside Velna, and the text it replaced is kept.
TEST_F(LinkRewrite, LinksPanelEditsAreRecordedAsVelnas) {
  TempDir project;
  project.write("n.md", "# N\n[[x]] and [[y|Why]]\n");
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
  struct Edit {
    const char* command;
    const char* args;
    const char* description;
  };
  const Edit edits[] = {
      {"update_wiki_link", R"j({"filePath":"n.md","line":1,"oldTarget":"x","newTarget":"z"})j",
       "Link updated from the links panel"},
      {"remove_wiki_link", R"j({"filePath":"n.md","line":1,"target":"y"})j", "Link removed from the links panel"},
      {"update_markdown_tags", R"j({"filePath":"n.md","tags":["garden"]})j", "Tags updated"},
  };
  for (const Edit& e : edits) {
    project.write("n.md", read_file(project / "n.md") + "typed\n");  // unversioned text before the edit
    const std::string before = read_file(project / "n.md");
    ASSERT_NE(cli.call(e.command, e.args).find("\"ok\""), std::string::npos) << e.command;
    EXPECT_EQ(cli.ok("get_working_changes"), R"j({"files_modified":[],"files_new":[],"files_deleted":[]})j")
        << e.command;
    const auto list = nlohmann::json::parse(cli.ok("get_file_versions", R"j({"filePath":"n.md"})j"));
    ASSERT_GE(list.size(), 2u) << e.command;
    EXPECT_EQ(list[0]["source"]["type"], "system") << e.command;
    EXPECT_EQ(list[0]["description"], e.description) << e.command;
    EXPECT_EQ(cli.ok("get_version_content", "{\"filePath\":\"n.md\",\"versionId\":" + list[1]["version_id"].dump() + "}"),
              nlohmann::json(before).dump())
        << e.command << ": the text it replaced is kept";
  }
  EXPECT_EQ(read_file(project / "n.md"), "tags: [garden]\n# N\n[[z]] and Why\ntyped\ntyped\ntyped\n");
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna

namespace velna {
namespace {

// A link and the note it names may spell an accented name in different
// Unicode forms (macOS file systems and some sync tools keep names
// decomposed, keyboards type them composed): the link still resolves, gives
// a backlink, and a rename offers it for rewriting.
TEST_F(LinkRewrite, ComposedAndDecomposedNamesAreOneName) {
  const std::string composed = "Caf\xC3\xA9";     // "Café", é as one character
  const std::string decomposed = "Cafe\xCC\x81";  // "Café", e and a combining acute
  struct Case {
    const char* what;
    std::string link, file;
  };
  const Case cases[] = {
      {"typed composed, stored decomposed", composed, decomposed},
      {"typed decomposed, stored composed", decomposed, composed},
      {"with its extension, other case", "CAF\xC3\x89.md", decomposed},
  };
  for (const Case& c : cases) {
    TempDir project;
    project.write(c.file + ".md", "# Menu\n");
    project.write("notes.md", "See [[" + c.link + "]].\n");
    CliSession cli(home.str());
    ASSERT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
    ASSERT_NE(cli.ok("rebuild_graph_index"), "");
    EXPECT_EQ(cli.ok("resolve_wiki_link_command", "{\"target\":" + json_string(c.link) + "}"),
              json_string(c.file + ".md"))
        << c.what;
    const auto backlinks = nlohmann::json::parse(cli.ok("get_backlinks", "{\"filePath\":" + json_string(c.file + ".md") + "}"));
    ASSERT_EQ(backlinks.size(), 1u) << c.what;
    EXPECT_EQ(backlinks[0]["source"], "notes.md") << c.what;
    const auto found = nlohmann::json::parse(cli.ok(
        "scan_rename_link_updates", "{\"oldPath\":" + json_string(c.file + ".md") + ",\"newPath\":\"Bistro.md\"}"));
    ASSERT_EQ(found.size(), 1u) << c.what;
    EXPECT_EQ(found[0]["old_link_text"], c.link) << c.what;
    ASSERT_EQ(cli.ok("rename_item", "{\"oldPath\":" + json_string(c.file + ".md") + ",\"newPath\":\"Bistro.md\"}"), "null");
    EXPECT_EQ(cli.ok("apply_rename_link_updates", "{\"replacements\":" + found.dump() + "}"), R"j(["notes.md"])j")
        << c.what;
    EXPECT_EQ(read_file(project / "notes.md"), c.what == std::string("with its extension, other case")
                                                   ? "See [[Bistro.md]].\n"
                                                   : "See [[Bistro]].\n")
        << c.what;
    EXPECT_EQ(cli.finish(), 0);
  }
}

}  // namespace
}  // namespace velna

namespace velna {
namespace {

// A note written only by Velna is never recorded as changed outside Velna:
// the page asks for an "external_change" version of every note whose text
// differs from its newest version, and Velna's own saves (which record no
// version of their own unless the user wants one at every save) are such
// notes. A text another program wrote, in place or by replacing the file,
// still is an outside change.
TEST_F(LinkRewrite, VelnasOwnSavesAreNeverChangesFromOutside) {
  TempDir project;
  const fs::path probe = project.write("probe", "");
  if (::setxattr(probe.c_str(), "user.velna.probe", "1", 1, 0) != 0) GTEST_SKIP() << "no user attributes here";
  fs::remove(probe);
  CliSession cli(home.str());
  ASSERT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
  const auto save = [&](const std::string& text) {
    return cli.ok("write_file", "{\"path\":\"Garden log.md\",\"content\":" + json_string(text) + "}") == "null";
  };
  struct Case {
    const char* what;
    std::function<bool()> write;
    const char* trigger;
  };
  const Case cases[] = {
      {"a new note saved by Velna", [&] { return save("# Garden log\n"); }, "direct_edit"},
      {"a save of Velna's", [&] { return save("# Garden log\nrain\n"); }, "direct_edit"},
      {"a save by edits", [&] {
         const std::string hash = nlohmann::json::parse(cli.ok("get_file_text_hash", R"j({"path":"Garden log.md"})j"));
         return !cli.ok("write_file_edits", R"j({"path":"Garden log.md","baseHash":")j" + hash +
                                                R"j(","edits":[{"from":0,"to":0,"insert":"x"}]})j").empty();
       }, "direct_edit"},
      {"another program writing in place", [&] {
         write_in_place(project / "Garden log.md", read_file(project / "Garden log.md") + "frost\n");
         return true;
       }, "external_change"},
      {"another program replacing the file", [&] {
         const fs::path staged = project.write("staged.tmp", "# Garden log\nsnow\n");
         fs::rename(staged, project / "Garden log.md");
         return true;
       }, "external_change"},
      {"a link edit of Velna's, then a save", [&] {
         return save("[[a]]\n") &&
                cli.ok("update_wiki_link", R"j({"filePath":"Garden log.md","line":0,"oldTarget":"a","newTarget":"b"})j") ==
                    "null" &&
                save("[[b]] and more\n");
       }, "direct_edit"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.write()) << c.what;
    const auto version = nlohmann::json::parse(
        cli.ok("create_file_version", R"j({"filePath":"Garden log.md","trigger":"external_change"})j"));
    EXPECT_EQ(version["trigger"], c.trigger) << c.what;
  }
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna

namespace velna {
namespace {

// A rewrite's record left behind is read back as outside input: one that
// names a path outside the project or among Velna's own files, or whose new
// texts are not links of their kind into the project, is set aside, and
// nothing is written from it.
TEST_F(LinkRewrite, ARecordNamingWhatARewriteNeverWritesIsSetAside) {
  TempDir outside;
  outside.write("out.md", "[[b]]\n");
  const std::string out_path = (outside / "out.md").string();
  const auto rewrite = [](const std::string& path, const std::string& old_text, const std::string& new_text,
                          const char* type) {
    return nlohmann::json{{"file_path", path}, {"line", 0}, {"old_link_text", old_text}, {"new_link_text", new_text},
                          {"link_type", type}};
  };
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"a path above the root", rewrite("../" + outside.path().filename().string() + "/out.md", "b", "bee", "wiki_link")},
      {"an absolute path", rewrite(out_path, "b", "bee", "wiki_link")},
      {"the proposals file", rewrite(".velna_proposals.json", "b", "bee", "wiki_link")},
      {"the data folder", rewrite(".velna.nosync/graph_index.json", "b", "bee", "wiki_link")},
      {"lines and markup", rewrite("notes/n.md", "b", "New]]\n\n<script>alert(1)</script>\n[[x", "wiki_link")},
      {"a closing bracket", rewrite("notes/n.md", "b", "bee]] [[evil", "wiki_link")},
      {"a wiki link above the root", rewrite("notes/n.md", "b", "../../bee", "wiki_link")},
      {"a wiki link to Velna's files", rewrite("notes/n.md", "b", ".velna_proposals.json", "wiki_link")},
      {"a carriage return", rewrite("notes/n.md", "b", "bee\r", "wiki_link")},
      {"an old text over lines", rewrite("notes/n.md", "b]]\n[[b", "bee", "wiki_link")},
      {"a script target", rewrite("notes/n.md", "../b.md", "javascript:alert(1)", "markdown_link")},
      {"a web target", rewrite("notes/n.md", "../b.md", "https://example.com/x", "markdown_link")},
      {"a bare name", rewrite("notes/n.md", "../b.md", "bee.md", "markdown_link")},
      {"a target above the root", rewrite("notes/n.md", "../b.md", "../../bee.md", "markdown_link")},
      {"a closing parenthesis", rewrite("notes/n.md", "../b.md", "../bee.md) [x](../other.md", "markdown_link")},
      {"an image into the data folder", rewrite("notes/n.md", "../b.png", "../.velna.nosync/x.png", "image_ref")},
  };
  for (const auto& [label, replacement] : cases) {
    TempDir project;
    project.write("bee.md", "# Bee\n");
    project.write("notes/n.md", "see [[b]] and [b](../b.md)\n");
    project.write(".velna_proposals.json", "{\"proposals\":{}}");
    nlohmann::json record = {{"kind", "link_rewrite"}, {"owner_pid", 999999999}, {"started_at", "2026-12-17T10:00:00Z"},
                             {"applying", true}};
    record["link_rewrites"] = nlohmann::json::array({replacement});
    project.write(".velna.nosync/journal/abc123.json", record.dump(2));
    const std::string proposals_before = read_file(project / ".velna_proposals.json");
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null") << label;
    EXPECT_EQ(cli.finish(), 0);
    EXPECT_EQ(read_file(outside / "out.md"), "[[b]]\n") << label;
    EXPECT_EQ(read_file(project / "notes/n.md"), "see [[b]] and [b](../b.md)\n") << label;
    EXPECT_EQ(read_file(project / ".velna_proposals.json"), proposals_before) << label;
    EXPECT_TRUE(fs::exists(project / ".velna.nosync/journal/abc123.json.set-aside")) << label;
    EXPECT_NE(cli.stderr_text().find("cannot be trusted"), std::string::npos) << label;
  }
  // The same record naming a note of the project is finished.
  TempDir project;
  project.write("bee.md", "# Bee\n");
  project.write("notes/n.md", "see [[b]] and [b](../b.md)\n");
  nlohmann::json record = {{"kind", "link_rewrite"}, {"owner_pid", 999999999}, {"started_at", "2026-12-17T10:00:00Z"},
                           {"applying", true}};
  record["link_rewrites"] = nlohmann::json::array(
      {{{"file_path", "notes/n.md"}, {"line", 0}, {"old_link_text", "b"}, {"new_link_text", "bee#Part (2)"}, {"link_type", "wiki_link"}},
       {{"file_path", "notes/n.md"}, {"line", 0}, {"old_link_text", "../b.md"}, {"new_link_text", "../bee.md#part-2"},
        {"link_type", "markdown_link"}}});
  project.write(".velna.nosync/journal/abc123.json", record.dump(2));
  reopen(project);
  EXPECT_EQ(read_file(project / "notes/n.md"), "see [[bee#Part (2)]] and [b](../bee.md#part-2)\n");
  EXPECT_TRUE(fs::is_empty(project / ".velna.nosync/journal"));
}

}  // namespace
}  // namespace velna
