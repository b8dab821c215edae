// Opening, closing and reopening projects, preferences and the storage checks,
// driven end to end through `velna-cli --script` with HOME in a temp folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "records/json/codec.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::path_arg;
using velna::testing::read_file;
using velna::testing::run_cli;
using velna::testing::set_age_seconds;
using velna::testing::TempDir;

// Sessions in turn share one HOME, so what one learns about its predecessor must come from the
// files under .velna. The root goes through three states there: set by the first session, read
// back and cleared by the second, and found cleared by the third.
TEST(WorkspaceEndToEnd, ProjectAndPreferencesSurviveRestarts) {
  TempDir home, project;
  {
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("get_root_path"), "null");
    EXPECT_EQ(cli.ok("set_root_path", path_arg(project.str())), "null");
    EXPECT_EQ(cli.ok("get_root_path"), json_string(project.str()));
    // The null theme is accepted, and the next session's get_preferences answers "dark" for it, so
    // null does not come back as null.
    EXPECT_EQ(cli.ok("save_preferences", R"({"preferences":{"tab_size":2,"theme":null}})"), "null");
    EXPECT_EQ(cli.finish(), 0);
  }
  // The whole file is compared: two-space indent, one key and no newline at the end. Any new key
  // in the config breaks this line.
  EXPECT_EQ(read_file(home / ".velna/config.json"), "{\n  \"root_path\": " + json_string(project.str()) + "\n}");
  {
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("get_root_path"), "null");  // nothing is loaded at start
    EXPECT_EQ(cli.ok("reload_state"), "null");
    EXPECT_EQ(cli.ok("get_root_path"), json_string(project.str()));
    // Preferences are checked by substring because the reply holds more keys than the two looked
    // for. Replies are compact JSON, so there is no space after the colon.
    const std::string prefs = cli.ok("get_preferences");
    EXPECT_NE(prefs.find("\"tab_size\":2"), std::string::npos) << prefs;
    EXPECT_NE(prefs.find("\"theme\":\"dark\""), std::string::npos) << prefs;
    EXPECT_EQ(cli.ok("clear_root_path"), "null");
    EXPECT_EQ(cli.ok("get_root_path"), "null");
  }
  // Clearing the root keeps the file and its key and stores null. The reload below must take that
  // null as "no project" and not as an error.
  EXPECT_EQ(read_file(home / ".velna/config.json"), "{\n  \"root_path\": null\n}");
  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("reload_state"), "null");
  EXPECT_EQ(cli.ok("get_root_path"), "null");
}

TEST(WorkspaceEndToEnd, OpeningErrorsChangeNothing) {
  TempDir home, project;
  const auto file = project.write("a.md", "x");
  CliSession cli(home.str());
  EXPECT_EQ(cli.error("set_root_path", path_arg(project.str() + "/missing")), "Path does not exist");
  EXPECT_EQ(cli.error("set_root_path", path_arg(file.string())), "Path is not a directory");
  // The home folder starts empty, so a config.json here could only come from one of the two
  // refused openings above.
  EXPECT_FALSE(fs::exists(home / ".velna/config.json"));
  // With the key left out, the argument check answers and not the command, so the text differs
  // from the two path errors above.
  EXPECT_EQ(cli.error("set_root_path", "{}"),
            "invalid args `path` for command `set_root_path`: command set_root_path missing required key path");
  EXPECT_EQ(cli.error("validate_folder_path", "{}"),
            "invalid args `path` for command `validate_folder_path`: command validate_folder_path missing required "
            "key path");
  // A file or an empty path is an ordinary "false" here, while set_root_path turns the same file
  // down with an error. Only the missing key makes this command fail.
  EXPECT_EQ(cli.ok("validate_folder_path", path_arg(file.string())), "false");
  EXPECT_EQ(cli.ok("validate_folder_path", path_arg("")), "false");
  EXPECT_EQ(cli.ok("validate_folder_path", path_arg(project.str())), "true");
  // Command names are matched by exact case: the capital R alone makes this one unknown.
  EXPECT_EQ(cli.error("get_Root_path"), "Command get_Root_path not found");
}

TEST(WorkspaceEndToEnd, ReloadStateWithADamagedConfigKeepsTheRoot) {
  TempDir home, project;
  CliSession cli(home.str());
  // A root must be held in memory first, or the failed reloads below would have nothing to keep.
  ASSERT_EQ(cli.ok("set_root_path", path_arg(project.str())), "null");
  // The text is cut off where the value should start. It is 14 characters long, counting the space
  // after the colon, hence column 14 in the error.
  velna::testing::write_file(home / ".velna/config.json", "{\"root_path\": ");
  EXPECT_EQ(cli.error("reload_state"), "Failed to parse config: EOF while parsing a value at line 1 column 14");
  // This is valid JSON of the wrong shape: an empty array where an object with one field is
  // wanted. It takes a different error path from the cut-off text, with the same demand that the
  // root stays.
  velna::testing::write_file(home / ".velna/config.json", "[]");
  EXPECT_EQ(cli.error("reload_state"),
            "Failed to parse config: invalid length 0, expected struct Config with 1 element at line 1 column 2");
  EXPECT_EQ(cli.ok("get_root_path"), json_string(project.str()));
  // A readable config does replace the root in memory, even with null, and the unknown key "other"
  // is ignored. This shows that the root survived above because the reloads failed.
  velna::testing::write_file(home / ".velna/config.json", R"({"root_path": null, "other": 1})");
  EXPECT_EQ(cli.ok("reload_state"), "null");
  EXPECT_EQ(cli.ok("get_root_path"), "null");
}

TEST(WorkspaceEndToEnd, OpeningSweepsStaleLocksAndOrphanedTempFiles) {
  TempDir home, project;
  // The lock is a directory named after the file it guards plus ".lock". The event and the log
  // line name the guarded file, without that suffix.
  const auto lock = project.mkdir(".velna_proposals.json.lock");
  set_age_seconds(lock, 20);
  const auto old_tmp = project.write(".velna_reads.json.tmp.512.3", "x");
  const auto young_tmp = project.write(".velna_proposals.json.tmp.512.4", "x");
  // This name also contains ".tmp." and gets the same age as the swept files, so neither of these
  // may be enough to delete a user's document.
  const auto users_file = project.write("report.tmp.final.docx", "x");
  const auto data_tmp = project.write(".velna.nosync/graph_index.json.tmp.512.4", "x");
  // It matches the swept file in .velna.nosync in age and kind of name but lies one folder deeper,
  // and must stay: the sweep does not descend into semantic.
  const auto nested_tmp = project.write(".velna.nosync/semantic/index.json.tmp.512.5", "x");
  // Ages are set after the writes, since writing a file renews its modification time. 120 seconds
  // is old enough to be swept, while the 30 seconds of young_tmp is not.
  for (const auto& p : {old_tmp, users_file, data_tmp, nested_tmp}) set_age_seconds(p, 120);
  set_age_seconds(young_tmp, 30);

  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("set_root_path", path_arg(project.str())), "null");
  EXPECT_EQ(cli.ok("get_root_path"), json_string(project.str()));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_FALSE(fs::exists(data_tmp));
  EXPECT_TRUE(fs::exists(young_tmp));
  EXPECT_TRUE(fs::exists(users_file));
  EXPECT_TRUE(fs::exists(nested_tmp));
  // One event for the whole opening: the removed temp files are reported on stderr only, the stale
  // lock in both places.
  ASSERT_EQ(cli.events().size(), 1u);
  EXPECT_EQ(cli.events()[0], R"({"event":"stale-locks-cleaned","payload":[".velna_proposals.json"]})");
  EXPECT_EQ(cli.finish(), 0);
  const std::string err = cli.stderr_text();
  EXPECT_NE(err.find("Cleaned stale project locks: [\".velna_proposals.json\"]"), std::string::npos) << err;
  EXPECT_NE(err.find("Cleaned orphaned temp file: " + old_tmp.string()), std::string::npos) << err;
}

TEST(WorkspaceEndToEnd, StartupLockListIsHandedOutOnce) {
  TempDir home;
  // The locks must exist before the session starts, because the startup sweep is what removes them
  // and fills the list.
  set_age_seconds(home.mkdir(".velna/config.json.lock"), 20);
  set_age_seconds(home.mkdir(".velna/desktop_status.json.lock"), 20);
  home.mkdir(".velna/preferences.json.lock");  // fresh: stays
  CliSession cli(home.str());
  EXPECT_EQ(cli.ok("get_startup_stale_locks"), R"(["config.json","desktop_status.json"])");
  // The first call empties the list, so a second caller does not report the same locks again.
  EXPECT_EQ(cli.ok("get_startup_stale_locks"), "[]");
  cli.finish();
  EXPECT_NE(cli.stderr_text().find("Cleaned stale config locks at startup: [\"config.json\", \"desktop_status.json\"]"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(home / ".velna/preferences.json.lock"));
}

TEST(WorkspaceEndToEnd, PreferencesErrorsAndRecovery) {
  TempDir home;
  // The value is missing, so the parser stops at the closing brace, which is character 14.
  velna::testing::write_file(home.mkdir(".velna") / "preferences.json", "{\"tab_size\": }");
  CliSession cli(home.str());
  EXPECT_EQ(cli.error("get_preferences"), "Failed to parse preferences: expected value at line 1 column 14");
  // Saving must work over a file that cannot be parsed, or the user could never get out of the
  // error above. The next read succeeds because the save left a valid file.
  EXPECT_EQ(cli.ok("save_preferences", R"({"preferences":{"tab_size":8}})"), "null");
  const std::string prefs = cli.ok("get_preferences");
  EXPECT_NE(prefs.find("\"tab_size\":8"), std::string::npos);
  EXPECT_EQ(cli.error("save_preferences", R"({"preferences":{"tab_size":"8"}})"),
            "invalid args `preferences` for command `save_preferences`: invalid type: string \"8\", expected u32");
  // Null is refused for the update as a whole, although a null field inside an update is accepted.
  EXPECT_EQ(cli.error("save_preferences", R"({"preferences":null})"),
            "invalid args `preferences` for command `save_preferences`: invalid type: null, expected struct "
            "PreferencesUpdate");
}

TEST(WorkspaceEndToEnd, SavingOnePreferenceKeepsTheOtherStoredOnes) {
  TempDir home;
  {
    CliSession cli(home.str());
    EXPECT_EQ(cli.ok("save_preferences", R"({"preferences":{"tab_size":2,"theme":"light"}})"), "null");
    EXPECT_EQ(cli.finish(), 0);
  }
  // A fresh process that never ran reload_state: one-shot, then a script.
  auto r = run_cli(home.str(), {"save_preferences", R"({"preferences":{"text_size":18}})"});
  EXPECT_EQ(r.status, 0) << r.err;
  CliSession cli(home.str());
  // Three processes have now saved one after another: tab_size 2 with theme light, then text_size
  // 18, then tab_size 4. The file must hold light, 18 and 4, so each save merges into what is on
  // disk.
  EXPECT_EQ(cli.ok("save_preferences", R"({"preferences":{"tab_size":4}})"), "null");
  // The session is still open here, so the save must have reached the disk before its reply. The
  // file is indented JSON, hence the space after each colon in the texts looked for.
  const std::string prefs = read_file(home / ".velna/preferences.json");
  EXPECT_NE(prefs.find("\"theme\": \"light\""), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("\"text_size\": 18"), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("\"tab_size\": 4"), std::string::npos) << prefs;
}

// Every command that writes preferences.json changes what is stored: a
// fresh session that never read the file keeps the user's other settings.
TEST(WorkspaceEndToEnd, EveryPreferencesSaveKeepsTheStoredOnes) {
  struct Case {
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {"save_preferences", R"({"preferences":{"text_size":18}})"},
      {"rename_project_folder", R"({"newName":"renamed"})"},
  };
  for (const auto& c : cases) {
    // Fresh folders for each case, so that preferences stored for one command cannot make the next
    // one pass.
    TempDir home, parent;
    const auto project = parent.mkdir("notes");
    const auto stored = run_cli(home.str(), {"save_preferences", R"({"preferences":{"tab_size":2,"theme":"light"}})"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    // The rename needs an open project, and --root provides it without a set_root_path request.
    CliSession cli(home.str(), {"--root", project.string()});
    const std::string reply = cli.call(c.command, c.args);
    // Only the start of the reply is compared, because the two commands answer differently: null
    // for the save, the new path for the rename.
    EXPECT_EQ(reply.rfind("{\"ok\":", 0), 0u) << c.command << ": " << reply;
    EXPECT_EQ(cli.finish(), 0);
    const std::string prefs = read_file(home / ".velna/preferences.json");
    EXPECT_NE(prefs.find("\"theme\": \"light\""), std::string::npos) << c.command << ": " << prefs;
    EXPECT_NE(prefs.find("\"tab_size\": 2"), std::string::npos) << c.command << ": " << prefs;
  }
}

TEST(WorkspaceEndToEnd, RenameProjectFolder) {
  TempDir home, parent;
  const auto project = parent.mkdir("notes");
  parent.mkdir("taken");
  CliSession cli(home.str());
  EXPECT_EQ(cli.error("rename_project_folder", R"({"newName":"x"})"), "No project is open");
  ASSERT_EQ(cli.ok("set_root_path", path_arg(project.string())), "null");
  // Two recent projects are stored, one of them elsewhere, to show that the rename rewrites the
  // entry of the renamed folder and leaves the other alone.
  ASSERT_EQ(cli.ok("save_preferences",
                   R"({"preferences":{"last_project_path":)" + json_string(project.string()) +
                       R"(,"recent_projects":[{"path":)" + json_string(project.string()) +
                       R"(,"name":"notes","last_opened":"t1"},{"path":"/elsewhere","name":"e","last_opened":"t2"}]}})"),
            "null");
  const std::pair<const char*, const char*> errors[] = {
      {"   ", "Name cannot be empty"},
      {"..", "Invalid folder name"},
      {"a/b", "Name cannot contain path separators"},
      {"a\\\\b", "Name cannot contain path separators"},
      {"a:b", "Name contains characters not allowed on Windows"},
      {"a\\u0000b", "Name contains invalid characters"},
      {" taken ", "A folder named 'taken' already exists"},
  };
  for (const auto& [name, error] : errors) {
    EXPECT_EQ(cli.error("rename_project_folder", std::string(R"({"newName":")") + name + "\"}"), error) << name;
  }
  // Keeping the current name succeeds and returns the same path. The folder of that name exists,
  // so this case must not end in the "already exists" error.
  EXPECT_EQ(cli.ok("rename_project_folder", R"({"newName":"notes"})"), json_string(project.string()));
  const fs::path renamed = parent / "Notes 2";
  // The outer spaces are trimmed and the inner one is kept.
  EXPECT_EQ(cli.ok("rename_project_folder", R"({"newName":"  Notes 2  "})"), json_string(renamed.string()));
  EXPECT_TRUE(fs::is_directory(renamed));
  EXPECT_FALSE(fs::exists(project));
  // The new path has to reach four places: the session's root, last_project_path, the recent entry
  // with its name, and config.json. A place left behind would point to a folder that no longer
  // exists.
  EXPECT_EQ(cli.ok("get_root_path"), json_string(renamed.string()));
  const std::string prefs = read_file(home / ".velna/preferences.json");
  EXPECT_NE(prefs.find("\"last_project_path\": " + json_string(renamed.string())), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("\"name\": \"Notes 2\""), std::string::npos) << prefs;
  EXPECT_NE(prefs.find("\"path\": \"/elsewhere\""), std::string::npos) << prefs;
  EXPECT_EQ(read_file(home / ".velna/config.json"), "{\n  \"root_path\": " + json_string(renamed.string()) + "\n}");
}

TEST(WorkspaceEndToEnd, OneShotCommands) {
  TempDir home, project;
  auto r = run_cli(home.str(), {"--root", project.str(), "get_root_path"});
  EXPECT_EQ(r.status, 0);
  // A one-shot run prints the bare value and a newline, without the {"ok":...} wrapper of script
  // replies.
  EXPECT_EQ(r.out, json_string(project.str()) + "\n");
  // A failed --root ends the run with status 1, and its message goes to stderr as plain text.
  r = run_cli(home.str(), {"--root", project.str() + "/missing", "get_root_path"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Path does not exist\n");
  r = run_cli(home.str(), {"scan_for_nested_projects", path_arg(project.str())});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"found_projects\":[],\"scan_stopped_early\":false}\n");
  r = run_cli(home.str(), {"nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Command nope not found\nvelna-cli --help gives the usage, velna-cli --list the command names\n");
}

TEST(WorkspaceEndToEnd, ScriptRunnerSurvivesBadRequests) {
  TempDir home;
  CliSession cli(home.str());
  // The leading n makes the parser expect null, and it fails on the second letter, hence column 2.
  EXPECT_EQ(cli.send_line("not json"), R"({"error":"invalid request: expected ident at line 1 column 2"})");
  EXPECT_EQ(cli.send_line("[1]"), R"({"error":"invalid request: expected a JSON object"})");
  EXPECT_EQ(cli.send_line(R"({"args":{}})"), R"({"error":"invalid request: \"command\" must be a string"})");
  EXPECT_EQ(cli.send_line(R"({"command":"get_platform","bytes":"!!"})"),
            R"({"error":"invalid request: \"bytes\" is not valid base64"})");
  // "AAE=" is valid base64 for two bytes, so the request passes the decoding that stopped "!!". It
  // fails later, because this command takes a named argument and not raw bytes.
  EXPECT_EQ(cli.send_line(R"({"command":"validate_folder_path","bytes":"AAE="})"),
            R"({"error":"invalid args `path` for command `validate_folder_path`: command validate_folder_path expected a value for key path but the IPC call used a bytes payload"})");
  EXPECT_EQ(cli.send_line(R"({"command":"get_platform"})"), R"({"ok":"linux"})");
  // Refused requests do not affect the exit status of a script session, unlike a failed one-shot
  // command, which exits with 1.
  EXPECT_EQ(cli.finish(), 0);
}

}  // namespace
}  // namespace velna
