// What a power cut may undo: the order of the flushes, renames and folder
// creations each writing command makes, read from strace, and the writers
// that once wrote in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/project_file_bodies.hpp"
#include "project_fixture.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::outcome;
using velna::testing::TempDir;

// One call of interest, in the order strace wrote them (a call it split
// where it ends).
struct Call {
  enum Kind { Flush, Rename, MakeFolder, Reply, Create, Remove, Write } kind;
  std::string path;       // what was flushed, made, or the rename's target
  std::string from;       // a rename's source
  std::size_t reply = 0;  // how many replies came before it
  std::string thread;     // the thread that made it, as strace -f names it
  bool background = false;  // made by the graph's saver, beside whatever command runs
};

std::string folder_of(const std::string& path) { return fs::path(path).parent_path().string(); }

// A path argument: "7</a/b>" (a descriptor, with -y), or AT_FDCWD and an
// absolute "name".
std::string joined(const std::string& dir, const std::string& name) {
  if (name.starts_with("/")) return name;
  return (fs::path(dir) / name).string();
}

std::vector<Call> read_calls(const fs::path& file) {
  static const std::regex fsync_re(R"re((?:fsync|fdatasync)\(\d+<([^>]*)>)re");
  static const std::regex renameat_re(R"re(renameat2?\((?:\d+<([^>]*)>|AT_FDCWD), "([^"]*)", (?:\d+<([^>]*)>|AT_FDCWD), "([^"]*)".*= 0)re");
  static const std::regex rename_re(R"re(\brename\("([^"]*)", "([^"]*)"\) = 0)re");
  static const std::regex mkdirat_re(R"re(mkdirat\((?:\d+<([^>]*)>|AT_FDCWD), "([^"]*)".*= 0)re");
  static const std::regex mkdir_re(R"re(\bmkdir\("([^"]*)".*= 0)re");
  static const std::regex reply_re(R"re(write\(1<[^>]*>, "\{\\"(ok|error)\\")re");
  static const std::regex create_re(R"re(openat\((?:\d+<([^>]*)>|AT_FDCWD), "([^"]*)", [^)]*O_CREAT[^)]*\) = \d+)re");
  static const std::regex unlinkat_re(R"re(unlinkat\((?:\d+<([^>]*)>|AT_FDCWD), "([^"]*)", \w+\) = 0)re");
  static const std::regex unlink_re(R"re(\b(?:unlink|rmdir)\("([^"]*)"\) = 0)re");
  static const std::regex write_re(R"re(\b(?:p?write|pwrite64|writev)\(\d+<([^>]*)>)re");
  std::vector<Call> calls;
  std::istringstream in(testing::read_file(file));
  std::string line;
  std::size_t replies = 0;
  std::smatch m;
  // A call that another thread's call interrupts is split by strace into
  // "<unfinished ...>" and "<... resumed>" lines: it is read whole, where it
  // ends (a rename whose result is on the second line would be lost).
  std::map<std::string, std::string> unfinished;  // per thread: the start of its split call
  while (std::getline(in, line)) {
    const std::string thread = line.substr(0, line.find(' '));
    if (const auto cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[thread] = line.substr(0, cut);
      continue;
    }
    if (const auto resumed = line.find(" resumed>"); resumed != std::string::npos) {
      const auto start = unfinished.find(thread);
      if (start == unfinished.end()) continue;
      // The end of the call comes padded: ")      = 0".
      static const std::regex padded(R"re(^\)\s+=)re");
      line = start->second + std::regex_replace(line.substr(resumed + std::string_view(" resumed>").size()), padded, ") =");
      unfinished.erase(start);
    }
    const std::size_t before = calls.size();
    if (std::regex_search(line, m, reply_re)) {
      ++replies;
    } else if (std::regex_search(line, m, fsync_re)) {
      calls.push_back({Call::Flush, m[1], "", replies, "", false});
    } else if (std::regex_search(line, m, renameat_re)) {
      calls.push_back({Call::Rename, joined(m[3], m[4]), joined(m[1], m[2]), replies, "", false});
    } else if (std::regex_search(line, m, rename_re)) {
      calls.push_back({Call::Rename, m[2], m[1], replies, "", false});
    } else if (std::regex_search(line, m, mkdirat_re)) {
      calls.push_back({Call::MakeFolder, joined(m[1], m[2]), "", replies, "", false});
    } else if (std::regex_search(line, m, mkdir_re)) {
      calls.push_back({Call::MakeFolder, m[1], "", replies, "", false});
    } else if (std::regex_search(line, m, create_re)) {
      calls.push_back({Call::Create, joined(m[1], m[2]), "", replies, "", false});
    } else if (std::regex_search(line, m, unlinkat_re)) {
      calls.push_back({Call::Remove, joined(m[1], m[2]), "", replies, "", false});
    } else if (std::regex_search(line, m, unlink_re)) {
      calls.push_back({Call::Remove, m[1], "", replies, "", false});
    } else if (std::regex_search(line, m, write_re)) {
      calls.push_back({Call::Write, m[1], "", replies, "", false});
    }
    if (calls.size() > before) calls.back().thread = thread;
  }
  return calls;
}

// Marks the graph's saves: the graph's saver writes graph_index.json, or
// appends to its log graph_index.log, off the command thread whenever
// changes pause, so under load its write, rename and folder flush fall
// inside any command's calls. Its calls are its files' (the temp file and
// lock included), and the one flush of the folder its thread makes after
// putting the file in place, making the log or removing it.
void mark_graph_saves(std::vector<Call>& calls) {
  std::map<std::string, std::string> folder_to_flush;  // per saver thread
  const auto is_graph_file = [](const std::string& p) {
    return p.find("graph_index.json") != std::string::npos || p.find("graph_index.log") != std::string::npos;
  };
  for (Call& c : calls) {
    if (is_graph_file(c.path) || is_graph_file(c.from)) {
      c.background = true;
      if ((c.kind == Call::Rename && fs::path(c.path).filename() == "graph_index.json") ||
          (c.kind != Call::Write && c.kind != Call::Flush && fs::path(c.path).filename() == "graph_index.log")) {
        folder_to_flush[c.thread] = folder_of(c.path);
      }
    } else if (c.kind == Call::Flush) {
      const auto it = folder_to_flush.find(c.thread);
      if (it != folder_to_flush.end() && it->second == c.path) {
        c.background = true;
        folder_to_flush.erase(it);
      }
    }
  }
}

// Whether `path` is flushed among calls[from, to).
bool flushed_between(const std::vector<Call>& calls, std::size_t from, std::size_t to, const std::string& path) {
  for (std::size_t i = from; i < to && i < calls.size(); ++i) {
    if (calls[i].kind == Call::Flush && calls[i].path == path) return true;
  }
  return false;
}

// The first call after `at` that comes after the reply of its command.
std::size_t reply_end(const std::vector<Call>& calls, std::size_t at) {
  std::size_t end = at;
  while (end < calls.size() && calls[end].reply == calls[at].reply) ++end;
  return end;
}

// A lock, or a lock made under its side name before it takes its place or
// moved aside to be removed: a lock need not outlive a power cut.
bool is_lock(const std::string& path) {
  return path.ends_with(".lock") || path.find(".lock.velna-") != std::string::npos;
}

// The folders whose entries a call changes: a rename's two, the folder a
// name is made in or removed from.
std::vector<std::string> folders_changed(const Call& c) {
  switch (c.kind) {
    case Call::Rename: return {folder_of(c.path), folder_of(c.from)};
    case Call::MakeFolder:
    case Call::Create:
    case Call::Remove: return {folder_of(c.path)};
    default: return {};
  }
}

// What one command flushed more than it needed to, each a line: a path
// flushed again with nothing written to it or changed in it since its last
// flush in the same command, and a command that flushed more often than it
// has files written plus folders changed (a folder changed again after its
// flush, in an order a power cut must keep, counts once more). Calls on
// `ignored` paths (locks) are left out.
std::vector<std::string> needless_flushes(const std::vector<Call>& calls,
                                          const std::function<bool(const std::string&)>& ignored) {
  std::vector<std::string> found;
  std::size_t first = 0;
  while (first < calls.size()) {
    const std::size_t end = reply_end(calls, first);
    std::map<std::string, std::size_t> changes;        // per path: changes seen so far in this command
    std::map<std::string, std::size_t> at_last_flush;  // per path: its changes when it was last flushed
    std::set<std::string> files, folders;
    std::size_t flushes = 0, refolded = 0;
    for (std::size_t i = first; i < end; ++i) {
      const Call& c = calls[i];
      // A change by background work left out of the count (a store saved
      // beside the command) still changes its folder: that folder's next
      // flush is not one "unchanged since". Its own flushes are not the
      // command's: the command still flushes what it changed itself.
      if (c.background || ignored(c.path)) {
        for (const auto& folder : folders_changed(c)) ++changes[folder];
        continue;
      }
      if (c.kind == Call::Write) ++changes[c.path];
      for (const auto& folder : folders_changed(c)) {
        ++changes[folder];
        folders.insert(folder);
      }
      if (c.kind != Call::Flush) continue;
      ++flushes;
      if (!folders.contains(c.path)) files.insert(c.path);
      const auto last = at_last_flush.find(c.path);
      if (last != at_last_flush.end() && last->second == changes[c.path]) {
        found.push_back("command " + std::to_string(c.reply) + " flushed " + c.path + " again, unchanged since");
      } else if (last != at_last_flush.end() && folders.contains(c.path)) {
        ++refolded;
      }
      at_last_flush[c.path] = changes[c.path];
    }
    if (flushes > files.size() + folders.size() + refolded) {
      found.push_back("command " + std::to_string(calls[first].reply) + " made " + std::to_string(flushes) +
                      " flushes for " + std::to_string(files.size()) + " files and " +
                      std::to_string(folders.size()) + " folders");
    }
    first = end;
  }
  return found;
}

// Every call that writes, flushes, names or removes a file.
constexpr const char* kWritesAndFlushes =
    "fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat,openat,unlink,unlinkat,rmdir,write,pwrite64,writev";

// The command that runs velna-cli under strace, writing the given calls with
// the files they name to `trace`.
std::vector<std::string> traced_by_strace(const std::string& calls, const fs::path& trace) {
  return {"strace", "-f", "-qq", "-y", "-s", "64", "-e", "trace=" + calls, "-o", trace.string()};
}

struct FlushOrder : ::testing::Test {
  TempDir home, project, outside;
  std::optional<std::string> saved_asan;
  FlushOrder() {
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home / "no-system-data").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    // The leak check of a sanitizer build cannot run under strace.
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan = asan ? std::optional<std::string>(asan) : std::nullopt;
    ::setenv("ASAN_OPTIONS", (saved_asan.value_or("") + ":detect_leaks=0").c_str(), 1);
  }
  ~FlushOrder() override {
    if (saved_asan) {
      ::setenv("ASAN_OPTIONS", saved_asan->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
};

// Every writing command of a session, traced: a file put in place by a
// rename is flushed before it, and the folders of every rename and of every
// folder made are flushed before the command answers (the stores of the
// data folder, saved in the background, before the session ends). The
// desktop status, a hint rewritten every 30 seconds, is the one file left
// unflushed, its folder too.
TEST_F(FlushOrder, DataBeforeEachRenameAndFoldersBeforeEachReply) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  project.write("note.md", "# Old\n");
  project.write("item.md", "moved\n");
  outside.write("img.png", "old image");
  outside.write("import/a.md", "imported a\n");
  outside.write("import/folder/b/c.md", "imported c\n");
  const fs::path trace = home / "trace.txt";
  {
    CliSession cli(home.str(), {},
                   traced_by_strace("fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat,write", trace));
    EXPECT_NE(cli.ok("create_starter_project"), "");
    ASSERT_EQ(cli.ok("set_root_path", "{\"path\":" + json_string(project.str()) + "}"), "null");
    EXPECT_NE(cli.ok("initialize_project_if_needed"), "");
    EXPECT_EQ(cli.ok("write_file", R"({"path":"note.md","content":"# New\n"})"), "null");
    EXPECT_EQ(cli.ok("write_file", R"({"path":"newdir/deeper/n.md","content":"deep\n"})"), "null");
    EXPECT_NE(cli.ok("write_file_edits", "{\"path\":\"note.md\",\"baseHash\":\"" + sha256_hex("# New\n") +
                                             R"(","edits":[{"from":0,"to":0,"insert":"x"}]})"),
              "");
    EXPECT_EQ(cli.ok("write_file_binary", "{\"path\":" + json_string((outside / "img.png").string()) +
                                              ",\"data\":[1,2,3]}"),
              "null");
    EXPECT_NE(cli.ok("import_external_files", "{\"sourcePaths\":[" + json_string((outside / "import/a.md").string()) +
                                                  "," + json_string((outside / "import/folder").string()) +
                                                  "],\"destFolder\":\"\"}"),
              "");
    EXPECT_EQ(cli.ok("create_folder", R"({"path":"made"})"), "null");
    EXPECT_EQ(cli.ok("rename_item", R"({"oldPath":"newdir","newPath":"made/newdir"})"), "null");
    EXPECT_EQ(cli.ok("rename_item", R"({"oldPath":"item.md","newPath":"made/item.md"})"), "null");
    EXPECT_EQ(cli.ok("delete_item", R"({"path":"made/item.md"})"), "null");
    EXPECT_EQ(cli.ok("save_preferences", R"({"preferences":{"tab_size":3}})"), "null");
    EXPECT_EQ(cli.finish(), 0) << cli.stderr_text();
  }
  ASSERT_EQ(testing::read_file(outside / "img.png"), std::string("\1\2\3"));
  const auto calls = read_calls(trace);
  const std::string data_folder = (project / ".velna.nosync").string();
  std::size_t renames = 0, folders = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.path.ends_with("desktop_status.json") || is_lock(c.path)) continue;
    // The stores of the data folder are saved off the command thread.
    const bool background = c.path.starts_with(data_folder);
    const std::size_t end = background ? calls.size() : reply_end(calls, i);
    if (c.kind == Call::Rename) {
      ++renames;
      // A temp file (of any writer's naming) carries the new contents.
      if (fs::path(c.from).filename().string().find(".tmp") != std::string::npos) {
        EXPECT_TRUE(flushed_between(calls, 0, i, c.from)) << "not flushed before its rename: " << c.from;
      }
      EXPECT_TRUE(flushed_between(calls, i + 1, end, folder_of(c.path))) << "rename into " << c.path;
      EXPECT_TRUE(flushed_between(calls, i + 1, end, folder_of(c.from))) << "rename out of " << c.from;
    } else if (c.kind == Call::MakeFolder) {
      ++folders;
      EXPECT_TRUE(flushed_between(calls, i + 1, end, folder_of(c.path))) << "folder made: " << c.path;
    }
  }
  // The trace did see the commands' work.
  EXPECT_GE(renames, 10u);
  EXPECT_GE(folders, 5u);
}

// Setting up the model copy: every file of it, the engine's copy under
// onnx/ too, reaches its name by a rename of a temp file flushed before it,
// never by a write in place (a power cut must not leave a cut-short model
// under the name the engine loads); each folder is flushed before the
// answer, and the one with the marker before the marker is put in place.
TEST_F(FlushOrder, TheModelCopyIsWholeUnderEveryNameBeforeItsMarker) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string source = "models/all-MiniLM-L6-v2/";
  for (const char* name : {"tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"}) {
    outside.write(source + name, "{}");
  }
  outside.write(source + "model.onnx", std::string(1'200'000, 'm'));
  ::setenv("VELNA_RESOURCE_DIR", outside.str().c_str(), 1);
  const fs::path trace = home / "trace.txt";
  {
    CliSession cli(home.str(), {},
                   traced_by_strace("fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat,openat,write", trace));
    EXPECT_NE(cli.ok("ensure_model_available"), "");
    EXPECT_EQ(cli.finish(), 0) << cli.stderr_text();
  }
  ::unsetenv("VELNA_RESOURCE_DIR");
  const fs::path copy = home / ".velna/models/all-MiniLM-L6-v2";
  ASSERT_EQ(fs::file_size(copy / "onnx/model.onnx"), 1'200'000u);
  const auto calls = read_calls(trace);
  std::map<std::string, std::size_t> renamed_at;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (!c.path.starts_with(copy.string())) continue;
    if (c.kind == Call::Create) {
      EXPECT_NE(fs::path(c.path).filename().string().find(".tmp"), std::string::npos) << "written in place: " << c.path;
    } else if (c.kind == Call::Rename) {
      renamed_at[c.path] = i;
      EXPECT_TRUE(flushed_between(calls, 0, i, c.from)) << "not flushed before its rename: " << c.from;
      EXPECT_TRUE(flushed_between(calls, i + 1, reply_end(calls, i), folder_of(c.path))) << "rename into " << c.path;
    }
  }
  const std::string engine_copy = (copy / "onnx/model.onnx").string(), marker = (copy / "version.txt").string();
  ASSERT_TRUE(renamed_at.contains(engine_copy)) << "onnx/model.onnx was not put in place by a rename";
  ASSERT_TRUE(renamed_at.contains(marker));
  EXPECT_TRUE(flushed_between(calls, renamed_at[engine_copy], renamed_at[marker], copy.string()))
      << "the marker may outlive a power cut that takes the onnx folder";
}

// Each command flushes each file and folder once: a folder flushed again in
// the same command with nothing changed in it since, or more flushes than
// the command has files written and folders changed, each costs a disk
// round trip the user waits for (2-10 ms on a laptop disk). The data
// folder's stores, saved in the background, are the command's all the
// same here, but for the graph's saves, whose thread is told apart: they
// land inside whichever command runs when changes pause, on a busy machine
// in one that flushes the data folder itself.
TEST_F(FlushOrder, EachFolderOnceACommandAndNoMoreFlushesThanWrites) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  for (int i = 0; i < 4; ++i) {
    project.write("notes/n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n\nSee [[target]].\n");
  }
  project.write("target.md", "# Target\n");
  project.write("note.md", "# Old\n");
  outside.write("import/a.md", "imported a\n");
  outside.write("import/b.md", "imported b\n");
  const std::string root_args = "{\"path\":" + json_string(project.str()) + "}";
  {
    CliSession setup(home.str());
    ASSERT_EQ(setup.ok("set_root_path", root_args), "null");
    EXPECT_NE(setup.ok("initialize_project_if_needed"), "");
    EXPECT_NE(setup.ok("rebuild_graph_index"), "");
    // The stores' folders made once for the project: the commands traced
    // are those of a project in use.
    EXPECT_NE(setup.ok("create_file_version", R"({"filePath":"target.md","trigger":"direct_edit"})"), "");
    EXPECT_EQ(setup.finish(), 0);
  }
  const fs::path trace = std::getenv("VELNA_KEEP_TRACE") ? fs::path(std::getenv("VELNA_KEEP_TRACE")) : home / "trace.txt";
  {
    CliSession cli(home.str(), {},
                   traced_by_strace(kWritesAndFlushes, trace));
    ASSERT_EQ(cli.ok("set_root_path", root_args), "null");
    EXPECT_EQ(cli.ok("write_file", R"({"path":"note.md","content":"# New\n"})"), "null");
    EXPECT_EQ(cli.ok("write_file", R"({"path":"newdir/deeper/n.md","content":"deep\n"})"), "null");
    EXPECT_NE(cli.ok("write_file_edits", "{\"path\":\"note.md\",\"baseHash\":\"" + sha256_hex("# New\n") +
                                             R"(","edits":[{"from":0,"to":0,"insert":"x"}]})"),
              "");
    EXPECT_NE(cli.ok("create_file_version", R"({"filePath":"note.md","trigger":"direct_edit"})"), "");
    EXPECT_NE(cli.ok("create_file_version", R"({"filePath":"notes/n0.md","trigger":"direct_edit"})"), "");
    const std::string replacements = cli.ok("scan_rename_link_updates", R"({"oldPath":"target.md","newPath":"aim.md"})");
    EXPECT_EQ(cli.ok("rename_item", R"({"oldPath":"target.md","newPath":"aim.md"})"), "null");
    EXPECT_EQ(cli.ok("apply_rename_link_updates", "{\"replacements\":" + replacements + "}"),
              R"(["notes/n0.md","notes/n1.md","notes/n2.md","notes/n3.md"])");
    EXPECT_NE(cli.ok("update_markdown_tags", R"({"filePath":"note.md","tags":["a","b"]})"), "");
    EXPECT_NE(cli.ok("import_external_files", "{\"sourcePaths\":[" + json_string((outside / "import/a.md").string()) +
                                                  "," + json_string((outside / "import/b.md").string()) +
                                                  "],\"destFolder\":\"notes\"}"),
              "");
    EXPECT_EQ(cli.finish(), 0) << cli.stderr_text();
  }
  EXPECT_NE(testing::read_file(project / "notes/n2.md").find("[[aim]]"), std::string::npos);
  auto calls = read_calls(trace);
  mark_graph_saves(calls);
  EXPECT_EQ(needless_flushes(calls, is_lock), std::vector<std::string>{});
  EXPECT_GE(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.kind == Call::Flush; }), 20);
}

// An accept of an edit and a move in a project in use: the content folder is
// flushed once, for the old texts and the new ones alike, and so is the data
// folder; the record and its folder once at each of its two moments, the
// commit mark after the saved status is durable in the root.
TEST_F(FlushOrder, AnAcceptFlushesEachFolderOnceAtEachOfItsMoments) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  for (const char* name : {"a.md", "b.md", "c.md", "d.md"}) project.write(name, std::string("# ") + name + "\n");
  const auto edit = [](const std::string& path) {
    return "{\"file_path\":\"" + path + "\",\"operation\":\"edit\",\"description\":\"e\",\"new_content\":\"# new " + path +
           "\\n\",\"old_content\":\"# " + path + "\\n\"}";
  };
  const auto move = [](const std::string& from, const std::string& to) {
    return "{\"file_path\":\"" + from + "\",\"new_path\":\"" + to +
           "\",\"operation\":\"move\",\"description\":\"m\",\"new_content\":null,\"old_content\":null}";
  };
  const auto proposal = [](const std::string& id, const std::string& changes) {
    return "\"" + id + "\":{\"id\":\"" + id +
           "\",\"description\":\"d\",\"timestamp\":\"2026-01-02T03:04:05Z\",\"status\":\"pending\",\"changes\":[" + changes + "]}";
  };
  project.write(".velna_proposals.json", "{\"proposals\":{" + proposal("p0", edit("c.md") + "," + move("d.md", "moved/d.md")) +
                                             "," + proposal("p1", edit("a.md") + "," + move("b.md", "moved/b.md")) + "}}");
  const std::string root_args = "{\"path\":" + json_string(project.str()) + "}";
  {
    // The project's first accept makes the stores' folders.
    CliSession setup(home.str());
    ASSERT_EQ(setup.ok("set_root_path", root_args), "null");
    ASSERT_EQ(setup.ok("accept_proposal", R"({"id":"p0"})"), "null");
    EXPECT_EQ(setup.finish(), 0);
  }
  const fs::path trace = home / "trace.txt";
  {
    CliSession cli(home.str(), {},
                   traced_by_strace(kWritesAndFlushes, trace));
    ASSERT_EQ(cli.ok("set_root_path", root_args), "null");
    ASSERT_EQ(cli.ok("accept_proposal", R"({"id":"p1"})"), "null");
    EXPECT_EQ(cli.finish(), 0) << cli.stderr_text();
  }
  ASSERT_EQ(testing::read_file(project / "moved/b.md"), "# b.md\n");
  auto calls = read_calls(trace);
  mark_graph_saves(calls);
  const std::string root = project.str(), content = (project / ".velna.nosync/content").string();
  const std::string journal = (project / ".velna.nosync/journal").string();
  // The record is rewritten under its name by a rename, which the check of
  // needless flushes does not follow: its two flushes are counted below.
  EXPECT_EQ(needless_flushes(calls, [&](const std::string& p) { return is_lock(p) || p.starts_with(journal + "/"); }),
            std::vector<std::string>{});
  // The accept's own calls: those between the first reply and the second.
  std::map<std::string, int> flushes;
  const std::string data = (project / ".velna.nosync").string();
  std::size_t status_flushed = 0, status_renamed = 0, last_journal_flush = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.reply != 1 || c.background) continue;
    if (c.kind == Call::Rename && c.path == (project / ".velna_proposals.json").string()) status_renamed = i;
    if (c.kind != Call::Flush) continue;
    const std::string key = c.path.starts_with(journal + "/") ? "the record" : c.path;
    ++flushes[key];
    if (c.path == root && status_renamed > 0 && status_flushed == 0) status_flushed = i;
    if (key == "the record" || c.path == journal) last_journal_flush = i;
  }
  EXPECT_EQ(flushes[content], 1);
  EXPECT_EQ(flushes[data], 1);
  EXPECT_EQ(flushes[journal], 2);
  EXPECT_EQ(flushes["the record"], 2);
  ASSERT_GT(status_renamed, 0u);
  ASSERT_GT(status_flushed, 0u);
  EXPECT_LT(status_flushed, last_journal_flush);
}

// An import killed at any moment leaves nothing under the copy's name, or
// the whole copy: never the short or empty file an earlier version left
// there (which the next open kept as a document).
TEST_F(FlushOrder, AKilledImportNeverLeavesAShortFileUnderTheName) {
  constexpr std::size_t kBytes = 32u << 20;
  constexpr int kTrials = 8;
  outside.write("big.bin", std::string(kBytes, 'b'));
  const std::string root_args = "{\"path\":" + json_string(project.str()) + "}";
  const std::string import = "{\"command\":\"import_external_files\",\"args\":{\"sourcePaths\":[" +
                             json_string((outside / "big.bin").string()) + "],\"destFolder\":\"\"}}";
  // How long a whole import takes here: the kills fall across it.
  std::chrono::steady_clock::duration whole{};
  {
    CliSession cli(home.str());
    ASSERT_EQ(cli.ok("set_root_path", root_args), "null");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NE(cli.send_line(import).find("\"ok\""), std::string::npos);
    whole = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(cli.finish(), 0);
  }
  for (int trial = 0; trial < kTrials; ++trial) {
    {
      CliSession cli(home.str());
      ASSERT_EQ(cli.ok("set_root_path", root_args), "null");
      // Killed while the copy is written, flushed or placed, or after.
      std::thread killer([&cli, delay = whole * trial / kTrials] {
        std::this_thread::sleep_for(delay);
        cli.signal(SIGKILL);
      });
      (void)cli.send_line(import);
      killer.join();
      (void)cli.finish();
    }
    for (const auto& e : fs::directory_iterator(project.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) continue;  // Velna's data, or the temp file a kill left
      EXPECT_EQ(fs::file_size(e.path()), kBytes) << name << " in trial " << trial;
    }
  }
}

using InPlaceWriters = testing::ProjectFixture;

// The picked file is replaced by a rename, never truncated and rewritten:
// whoever holds the old image (a kill between the truncate and the write
// once left an empty file) still reads it whole, its permissions stay, a
// link at the name stays a link, and no temp file is left beside it.
TEST_F(InPlaceWriters, BinaryWritesReplaceTheOldImageWhole) {
  const fs::path image = outside / "img.png";
  testing::write_file(image, "old image bytes");
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
  const int held = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(outcome(write_file_binary(image.string(), {'n', 'e', 'w'})), "ok");
  char old_bytes[64] = {};
  const ssize_t n = ::pread(held, old_bytes, sizeof old_bytes, 0);
  ::close(held);
  EXPECT_EQ(std::string(old_bytes, n > 0 ? n : 0), "old image bytes");
  EXPECT_EQ(testing::read_file(image), "new");
  EXPECT_EQ(fs::status(image).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  fs::create_symlink("img.png", outside / "alias.png");
  ASSERT_EQ(outcome(write_file_binary((outside / "alias.png").string(), {'v'})), "ok");
  EXPECT_TRUE(fs::is_symlink(outside / "alias.png"));
  EXPECT_EQ(testing::read_file(image), "v");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias.png", "img.png"}));
  EXPECT_EQ(outcome(write_file_binary(outside.string(), {'x'})), "Failed to write file: Is a directory (os error 21)");
}

// An imported copy takes its name only once whole: the name never holds a
// file being written (an earlier kill left an empty file there, which the
// next open kept), a name taken meanwhile is never replaced, and no temp
// file is left once the import answered.
TEST_F(InPlaceWriters, ImportsTakeTheirNameOnlyWhole) {
  testing::write_file(outside / "report.md", std::string(300000, 'r'));
  write("report.md", "mine");
  std::vector<std::string> sources{(outside / "report.md").string()};
  auto result = import_external_files(*state, sources, "");
  ASSERT_EQ(outcome(result), "ok");
  ASSERT_EQ(result->copied.size(), 1u) << (result->errors.empty() ? "" : result->errors[0].reason);
  EXPECT_EQ(testing::read_file(root / "report.md"), "mine");
  EXPECT_EQ(testing::read_file(root / "report (1).md"), std::string(300000, 'r'));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) {
    if (!e.path().filename().string().starts_with(".velna")) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"report (1).md", "report.md"}));
}

}  // namespace
}  // namespace velna
