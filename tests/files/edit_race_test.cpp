// Saves by edits from several velna-cli processes at once, all on the same
// base text: exactly one is written and every other is refused as stale, so
// the page keeps its text and nothing is lost without a word.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "commands/project_file_bodies.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"
#include "versions/content_hash.hpp"

namespace velna {
namespace {

using velna::testing::read_file;
using velna::testing::run_cli;
using velna::testing::TempDir;

// One parameter set for the race. note_bytes must reach the last insert position, 10 * (processes
// - 1), so three processes need at least 20 bytes.
struct Race {
  int processes;
  size_t note_bytes;
  int rounds;
};

class EditRace : public ::testing::TestWithParam<Race> {};

TEST_P(EditRace, OneSaveOnABaseIsWrittenAndTheOthersAreRefused) {
  const Race race = GetParam();
  TempDir home, project;
  const std::string base(race.note_bytes, 'x');
  for (int round = 0; round < race.rounds; ++round) {
    // Restores the base text, so its hash is current again and the last round's letter is gone.
    project.write("n.md", base);
    const std::string hash = sha256_hex(base);
    std::vector<std::future<testing::CliRun>> runs;
    for (int k = 0; k < race.processes; ++k) {
      // Each process has its own letter and offset: k = 2 inserts 'C' at 20. The final text
      // therefore shows whose save was written, and a mix of two saves would show too.
      const std::string insert(1, static_cast<char>('A' + k));
      const std::string args = "{\"path\":\"n.md\",\"baseHash\":\"" + hash + "\",\"edits\":[{\"from\":" +
                               std::to_string(10 * k) + ",\"to\":" + std::to_string(10 * k) + ",\"insert\":\"" +
                               insert + "\"}]}";
      // launch::async starts each call on its own thread; a deferred call would wait for get() and
      // the saves would run in turn. args is copied because it ends with the loop pass, while home
      // and project outlive the calls.
      runs.push_back(std::async(std::launch::async, [&, args] {
        return run_cli(home.str(), {"--root", project.str(), "write_file_edits", args});
      }));
    }
    std::vector<int> written;
    for (int k = 0; k < race.processes; ++k) {
      // get() waits for each process, so the page is read only after all of them have ended.
      const testing::CliRun r = runs[k].get();
      if (r.status == 0) {
        written.push_back(k);
      } else {
        EXPECT_NE(r.err.find(kFileChangedSinceRead), std::string::npos) << r.status << " " << r.err << r.out;
      }
    }
    // Stops the test here when nobody won, because written[0] is read below.
    ASSERT_EQ(written.size(), 1u) << "round " << round;
    std::string expected = base;
    expected.insert(static_cast<size_t>(10 * written[0]), 1, static_cast<char>('A' + written[0]));
    ASSERT_EQ(read_file(project / "n.md"), expected) << "round " << round;
  }
}

// The process count forms the test name, so it must differ between the sets.
INSTANTIATE_TEST_SUITE_P(Processes, EditRace,
                         ::testing::Values(Race{2, 1000, 25}, Race{3, 100000, 15}),
                         [](const auto& info) { return std::to_string(info.param.processes) + "_processes"; });

}  // namespace
}  // namespace velna
