// The inference engine starts no program and opens no socket: a whole
// semantic session of velna-cli (model provisioning, rebuild, search,
// related files, an update, closing the project, the end of the process)
// runs under strace, once as the machine is and once with /etc/machine-id
// hidden (without it, the engine's telemetry once ran `blkid` through a
// shell to make up a device id).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "model_fixture.hpp"
#include "semantic_status.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using testing::CliSession;
using testing::wait_until_settled;
using testing::json_string;
using testing::TempDir;

// Runs `shell_command` with /etc/machine-id absent: a private mount
// namespace (with a user namespace, so no privilege is needed) in which /etc
// is a copy without that file.
const char* const kWithoutMachineId =
    "set -e; d=$(mktemp -d); mount -t tmpfs tmpfs \"$d\"; cp -r /etc/. \"$d\"/ 2>/dev/null || true; "
    "rm -f \"$d/machine-id\"; mount --bind \"$d\" /etc; test ! -e /etc/machine-id; exec \"$@\"";

bool can_hide_machine_id() {
  const std::string probe = std::string("unshare --map-root-user --mount sh -c '") + kWithoutMachineId + "' sh true";
  return std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
}

struct Traced {
  std::vector<std::string> programs;  // every execve, in order
  std::vector<std::string> sockets;   // every socket or connect call
};

// The calls of interest in strace's output (calls resumed later are
// counted where they start).
Traced read_trace(const fs::path& file) {
  Traced t;
  std::istringstream in(testing::read_file(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("resumed>") != std::string::npos) continue;
    if (const auto at = line.find("execve(\""); at != std::string::npos) {
      const auto start = at + 8;
      t.programs.push_back(line.substr(start, line.find('"', start) - start));
    } else if (line.find("socket(") != std::string::npos || line.find("connect(") != std::string::npos ||
               line.find("socketpair(") != std::string::npos) {
      t.sockets.push_back(line);
    }
  }
  return t;
}

class EngineSendsNothing : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELNA_RESOURCE_DIR", testing::stand_in_resources("bag_of_words").c_str(), 1);
    // The leak check of a sanitizer build cannot run under strace (it
    // would end the traced program with an error of its own).
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan = asan ? std::optional<std::string>(asan) : std::nullopt;
    setenv("ASAN_OPTIONS", (saved_asan.value_or("") + ":detect_leaks=0").c_str(), 1);
    project.write("pets.md", "# Pets\nthe cat and the dog are pets\n");
    project.write("space.md", "# Space\nrockets orbit the moon and stars\n");
    project.write("notes/garden.txt", "flowers and roses in the garden soil");
  }
  void TearDown() override {
    unsetenv("VELNA_RESOURCE_DIR");
    if (saved_asan) setenv("ASAN_OPTIONS", saved_asan->c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
  }

  // The whole session through `prefix` (commands run before strace).
  Traced run_session(std::vector<std::string> prefix) {
    const fs::path trace = home / "trace.txt";
    std::vector<std::string> wrapper = std::move(prefix);
    for (const char* w : {"strace", "-f", "-qq", "-e", "trace=execve,execveat,socket,socketpair,connect", "-o"}) {
      wrapper.emplace_back(w);
    }
    wrapper.push_back(trace.string());
    {
      CliSession cli(home.str(), {}, wrapper);
      const std::string root = R"({"path":)" + json_string(project.str()) + "}";
      EXPECT_EQ(cli.ok("set_root_path", root), "null");
      EXPECT_NE(cli.ok("ensure_model_available"), "");
      EXPECT_EQ(cli.ok("rebuild_semantic_index"), "null");
      EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
      const auto rows = nlohmann::json::parse(cli.ok("semantic_search", R"({"query":"rockets moon"})"));
      EXPECT_FALSE(rows.empty());
      EXPECT_NE(cli.ok("get_related_files", R"({"filePath":"pets.md"})"), "");
      project.write("pets.md", "# Pets\nships sail the sea\n");
      EXPECT_EQ(cli.ok("update_semantic_index", R"({"changedFiles":["pets.md"]})"), "null");
      EXPECT_EQ(wait_until_settled(cli)["status"], "Idle");
      // Open and idle for a while, as a window usually is: the engine's
      // telemetry client (when on) uploads about ten seconds after it starts.
      std::this_thread::sleep_for(std::chrono::seconds(12));
      EXPECT_EQ(cli.ok("clear_root_path"), "null");
      EXPECT_EQ(cli.finish(), 0) << cli.stderr_text();
      EXPECT_EQ(cli.stderr_text().find("not found"), std::string::npos) << cli.stderr_text();
    }
    return read_trace(trace);
  }

  TempDir home, project;
  std::optional<std::string> saved_asan;
  const std::string cli_path = std::string(VELNA_BINARY_DIR) + "/velna-cli";
};

TEST_F(EngineSendsNothing, OnThisMachine) {
  const Traced t = run_session({});
  EXPECT_EQ(t.programs, std::vector<std::string>{cli_path});
  EXPECT_EQ(t.sockets, std::vector<std::string>{});
}

TEST_F(EngineSendsNothing, WithoutAMachineId) {
  if (!can_hide_machine_id()) GTEST_SKIP() << "no private mount namespace here (unshare --map-root-user --mount)";
  const Traced t = run_session({"unshare", "--map-root-user", "--mount", "sh", "-c", kWithoutMachineId, "sh"});
  EXPECT_EQ(t.programs, std::vector<std::string>{cli_path});
  EXPECT_EQ(t.sockets, std::vector<std::string>{});
}

}  // namespace
}  // namespace velna
