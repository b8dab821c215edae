// Two velna-cli processes on one project, the first held inside its window
// (between the read its work is based on and its write) while the second
// writes the same note: every writer takes its turn. A save answered ok is in
// the note, in its history or in the Trash; a save never brings back a name
// that was moved or deleted; a restore's text is never written over by a save
// it did not read; a create never replaces anything.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CliSession;
using testing::read_file;
using testing::TempDir;

// The two FIFOs through which a command held at a point tells it got there
// and waits to go on (support/pause_point.hpp). Both are held open for
// reading and writing here, so the command never waits to open them, and
// goes on at once if this test ends first.
class Gate {
 public:
  explicit Gate(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    EXPECT_EQ(::mkfifo((folder / "reached").c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo((folder / "go").c_str(), 0600), 0);
    reached_ = ::open((folder / "reached").c_str(), O_RDWR | O_CLOEXEC);
    go_ = ::open((folder / "go").c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Gate() {
    ::close(reached_);
    ::close(go_);
  }

  // velna-cli started through env, held at `point`.
  std::vector<std::string> wrapper(const std::string& point, const fs::path& home) const {
    return {"env", "VELNA_PAUSE_AT=" + point, "VELNA_PAUSE_DIR=" + folder_.string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string()};
  }

  // True once the command reports the point; false when its reply came
  // without it (nothing held it there).
  bool reached(const std::future<std::string>& reply) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{reached_, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) {
        char line[128];
        return ::read(reached_, line, sizeof line) > 0;
      }
      if (reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    }
    ADD_FAILURE() << "neither the point nor the reply came";
    return false;
  }

  void release() { EXPECT_EQ(::write(go_, "g", 1), 1); }

 private:
  fs::path folder_;
  int reached_ = -1;
  int go_ = -1;
};

json reply_of(const std::string& line) { return json::parse(line); }
bool answered_ok(const std::string& line) { return reply_of(line).contains("ok"); }
std::string error_of(const std::string& line) {
  const json r = reply_of(line);
  return r.contains("error") ? r["error"].get<std::string>() : "";
}

std::string edit_args(const std::string& path, const std::string& base, const std::string& insert) {
  return json({{"path", path}, {"baseHash", sha256_hex(base)}, {"edits", {{{"from", 0}, {"to", 0}, {"insert", insert}}}}})
      .dump();
}

struct Project {
  TempDir home, project, sources;
  fs::path root = project.path();
  std::string version_id;     // a version to restore, when the row made one
  std::string checkpoint_id;  // a checkpoint to restore from, when the row made one
};

// Every text the note's history holds.
std::vector<std::string> history_texts(CliSession& cli, const std::string& path) {
  std::vector<std::string> texts;
  const json versions = json::parse(cli.ok("get_file_versions", json({{"filePath", path}}).dump()));
  for (const auto& v : versions) {
    const std::string text = cli.ok("get_version_content", json({{"filePath", path}, {"versionId", v["version_id"]}}).dump());
    texts.push_back(json::parse(text).get<std::string>());
  }
  return texts;
}

std::vector<std::string> trash_texts(const Project& p) {
  std::vector<std::string> texts;
  const fs::path files = p.home.path() / ".local/share/Trash/files";
  if (!fs::exists(files)) return texts;
  for (const auto& e : fs::directory_iterator(files)) texts.push_back(read_file(e.path()));
  return texts;
}

bool holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

const std::string kBase = "the text both read\n";
const std::string kSaved = "typed. " + kBase;

struct Step {
  std::string command;
  std::string args;
};

struct HeldRace {
  const char* name;
  const char* held_at;  // the first command's window
  std::function<void(Project&, CliSession&)> setup;
  std::function<Step(const Project&)> first;
  std::function<Step(const Project&)> second;
  // The outcome, given both replies; `cli` is free for queries.
  std::function<void(Project&, CliSession&, const std::string&, const std::string&)> check;
};

void write_note(Project& p, CliSession&) { p.project.write("n.md", kBase); }

// A version of "v1", then the note changed to the base text outside Velna:
// a restore has something to keep and something to put back.
void version_then_base(Project& p, CliSession& cli) {
  p.project.write("n.md", "v1\n");
  p.version_id = json::parse(cli.ok("create_file_version", R"({"filePath":"n.md","trigger":"direct_edit"})"))["version_id"];
  p.project.write("n.md", kBase);
}

Step save_by_edits(const Project&) { return {"write_file_edits", edit_args("n.md", kBase, "typed. ")}; }

// The restore's text is the note's; a save that answered ok is in the history.
void restored_and_save_kept(const std::string& restored, Project& p, CliSession& cli, const std::string& first,
                            const std::string& second) {
  EXPECT_TRUE(answered_ok(first)) << first;
  EXPECT_EQ(read_file(p.root / "n.md"), restored);
  if (answered_ok(second)) {
    EXPECT_TRUE(holds(history_texts(cli, "n.md"), kSaved)) << "a save answered ok is lost";
  } else {
    EXPECT_EQ(error_of(second), "The file has changed since it was last read or saved");
  }
}

const HeldRace kHeldRaces[] = {
    {"save_then_rename", "save-checked", write_note, save_by_edits,
     [](const Project&) { return Step{"rename_item", R"({"oldPath":"n.md","newPath":"m.md"})"}; },
     [](Project& p, CliSession&, const std::string& save, const std::string& rename) {
       EXPECT_TRUE(answered_ok(rename)) << rename;
       EXPECT_FALSE(fs::exists(p.root / "n.md")) << "the save brought the old name back";
       EXPECT_EQ(read_file(p.root / "m.md"), answered_ok(save) ? kSaved : kBase);
       if (!answered_ok(save)) {
         EXPECT_EQ(error_of(save), "n.md was moved or deleted");
       }
     }},
    {"save_then_delete", "save-checked", write_note, save_by_edits,
     [](const Project&) { return Step{"delete_item", R"({"path":"n.md"})"}; },
     [](Project& p, CliSession&, const std::string& save, const std::string& del) {
       EXPECT_TRUE(answered_ok(del)) << del;
       EXPECT_FALSE(fs::exists(p.root / "n.md")) << "the save brought the deleted note back";
       if (answered_ok(save)) {
         EXPECT_TRUE(holds(trash_texts(p), kSaved)) << "a save answered ok is in no file";
       } else {
         EXPECT_EQ(error_of(save), "n.md was moved or deleted");
       }
     }},
    {"version_restore_then_save", "restore-kept", version_then_base,
     [](const Project& p) {
       return Step{"restore_file_to_version", json({{"filePath", "n.md"}, {"versionId", p.version_id}}).dump()};
     },
     save_by_edits,
     [](Project& p, CliSession& cli, const std::string& restore, const std::string& save) {
       restored_and_save_kept("v1\n", p, cli, restore, save);
     }},
    {"restore_before_then_save", "restore-kept",
     [](Project& p, CliSession&) {
       p.project.write("n.md", kBase);
       auto v = create_version_with_before(p.root, "n.md", "before\n", kBase, VersionSourceAi{"x", "Assistant"},
                                           std::nullopt, "p1");
       ASSERT_TRUE(v.ok()) << v.error();
       p.version_id = v->version_id;
     },
     [](const Project& p) {
       return Step{"restore_file_to_version_before", json({{"filePath", "n.md"}, {"versionId", p.version_id}}).dump()};
     },
     save_by_edits,
     [](Project& p, CliSession& cli, const std::string& restore, const std::string& save) {
       restored_and_save_kept("before\n", p, cli, restore, save);
     }},
    {"checkpoint_restore_then_save", "restore-kept",
     [](Project& p, CliSession& cli) {
       p.project.write("n.md", "v1\n");
       p.checkpoint_id = json::parse(cli.ok("create_checkpoint", R"({"trigger":"manual"})"))["id"];
       p.project.write("n.md", kBase);
     },
     [](const Project& p) {
       return Step{"restore_file_from_checkpoint", json({{"checkpointId", p.checkpoint_id}, {"filePath", "n.md"}}).dump()};
     },
     save_by_edits,
     [](Project& p, CliSession& cli, const std::string& restore, const std::string& save) {
       restored_and_save_kept("v1\n", p, cli, restore, save);
     }},
    {"import_then_create", "import-staged",
     [](Project& p, CliSession&) { p.sources.write("x.md", "imported\n"); },
     [](const Project& p) {
       return Step{"import_external_files",
                   json({{"sourcePaths", {(p.sources.path() / "x.md").string()}}, {"destFolder", ""}}).dump()};
     },
     [](const Project&) { return Step{"create_new_file", R"({"path":"x.md","content":""})"}; },
     [](Project& p, CliSession&, const std::string& import, const std::string& create) {
       EXPECT_TRUE(answered_ok(import)) << import;
       EXPECT_TRUE(answered_ok(create)) << create;
       // The create took the free name inside the import's window: the import
       // never replaces it and takes the next name.
       EXPECT_EQ(read_file(p.root / "x.md"), "");
       EXPECT_EQ(read_file(p.root / "x (1).md"), "imported\n");
     }},
};

// A failing row is named, not dumped as bytes.
void PrintTo(const HeldRace& race, std::ostream* os) { *os << race.name; }

class WriterRace : public ::testing::TestWithParam<HeldRace> {};

TEST_P(WriterRace, TheSecondWriterInsideTheFirstOnesWindowTakesItsTurn) {
  const HeldRace& race = GetParam();
  Project p;
  Gate first_gate(p.home.path() / "gate1"), second_gate(p.home.path() / "gate2");
  CliSession first(p.home.str(), {}, first_gate.wrapper(race.held_at, p.home.path()));
  CliSession second(p.home.str(), {}, second_gate.wrapper("document-lock-busy", p.home.path()));
  const std::string root_args = json({{"path", p.project.str()}}).dump();
  ASSERT_EQ(first.ok("set_root_path", root_args), "null");
  ASSERT_EQ(second.ok("set_root_path", root_args), "null");
  race.setup(p, second);
  if (::testing::Test::HasFatalFailure()) return;

  const Step one = race.first(p), two = race.second(p);
  auto first_reply = std::async(std::launch::async, [&] { return first.call(one.command, one.args); });
  ASSERT_TRUE(first_gate.reached(first_reply)) << "never held: " << first_reply.get();
  auto second_reply = std::async(std::launch::async, [&] { return second.call(two.command, two.args); });
  // The second either ends inside the window (nothing made it wait) or
  // waits for the lock the first holds.
  const bool second_waits = second_gate.reached(second_reply);
  first_gate.release();
  if (second_waits) second_gate.release();
  const std::string a = first_reply.get(), b = second_reply.get();
  race.check(p, second, a, b);
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriterRace, ::testing::ValuesIn(kHeldRaces),
                         [](const auto& info) { return std::string(info.param.name); });

// An outside program (a sync client) puts its own file in place by a temp
// file and a rename while a save by edits is between its check and its
// write, round after round: the save is refused as stale and the outside
// text stays in the note.
TEST(OutsideWriterRace, ARenameOverInsideTheSavesWindowIsNeverWrittenOver) {
  Project p;
  Gate gate(p.home.path() / "gate");
  CliSession cli(p.home.str(), {}, gate.wrapper("save-checked", p.home.path()));
  ASSERT_EQ(cli.ok("set_root_path", json({{"path", p.project.str()}}).dump()), "null");
  std::string on_disk = kBase;
  p.project.write("n.md", on_disk);
  for (int round = 0; round < 100; ++round) {
    auto reply = std::async(std::launch::async,
                            [&] { return cli.call("write_file_edits", edit_args("n.md", on_disk, "typed. ")); });
    ASSERT_TRUE(gate.reached(reply)) << reply.get();
    on_disk = "outside text " + std::to_string(round) + "\n";
    const fs::path temp = p.root / ".n.md.sync-temp";
    testing::write_file(temp, on_disk);
    fs::rename(temp, p.root / "n.md");
    gate.release();
    const std::string line = reply.get();
    ASSERT_EQ(error_of(line), "The file has changed since it was last read or saved") << "round " << round << line;
    ASSERT_EQ(read_file(p.root / "n.md"), on_disk) << "round " << round;
  }
  EXPECT_EQ(cli.finish(), 0);
}

// Two creators of one name, in two processes: the second is told and the
// first one's file stays; a create never replaces an imported file either.
TEST(CreateRace, TheSecondCreatorOfANameIsToldAndNothingIsReplaced) {
  Project p;
  p.sources.write("y.md", "imported\n");
  CliSession one(p.home.str()), two(p.home.str());
  const std::string root_args = json({{"path", p.project.str()}}).dump();
  ASSERT_EQ(one.ok("set_root_path", root_args), "null");
  ASSERT_EQ(two.ok("set_root_path", root_args), "null");
  struct Case {
    std::string first_command, first_args, path, kept;
  };
  const std::vector<Case> cases = {
      {"create_new_file", R"({"path":"x.md","content":"first\n"})", "x.md", "first\n"},
      {"create_new_file", R"({"path":"sub/z.md","content":"first\n"})", "sub/z.md", "first\n"},
      {"import_external_files",
       json({{"sourcePaths", {(p.sources.path() / "y.md").string()}}, {"destFolder", ""}}).dump(), "y.md",
       "imported\n"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(one.ok(c.first_command, c.first_args), "") << c.path;
    EXPECT_EQ(two.error("create_new_file", json({{"path", c.path}, {"content", "second\n"}}).dump()),
              c.path + " is already there");
    EXPECT_EQ(read_file(p.root / c.path), c.kept);
  }
  // A folder of that name is there too.
  p.project.mkdir("folder.md");
  EXPECT_EQ(two.error("create_new_file", R"({"path":"folder.md","content":""})"), "folder.md is already there");
  EXPECT_EQ(one.finish(), 0);
  EXPECT_EQ(two.finish(), 0);
}

}  // namespace
}  // namespace velna
