// Leaving a project while its stored link index is still being read: a
// change made meanwhile must not leave the graph's threads waiting for one
// another, so the next project's queries answer (without waiting for the
// first project's save, which is still made), and a terminating signal ends
// the process soon, whatever is being read.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "graph/graph_store.hpp"
#include "records/json/datetime.hpp"
#include "support/cli_session.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

using velna::testing::CliSession;
using velna::testing::json_string;
using velna::testing::path_arg;
using velna::testing::TempDir;

// A stored index large enough that reading it takes far longer than a few
// commands (about 20 MB): many notes with many links, each with its line.
// Not larger: every round reads it and writes it whole again, which on a
// busy machine's disk is most of the test's time.
constexpr int kNotes = 2000;

void store_large_index(const TempDir& project) {
  GraphIndex graph = default_graph_index();
  graph.updated_at = format_datetime_offset(DateTime{utc_now().seconds, 0});
  const std::string line(300, 'w');
  for (int n = 0; n < kNotes; ++n) {
    FileGraphEntry entry;
    entry.file_type = "markdown";
    entry.tags_source = "none";
    for (int k = 0; k < 30; ++k) {
      OutgoingLink link;
      link.target = "Note " + std::to_string((n + k + 1) % kNotes) + ".md";
      link.display_text = "Note " + std::to_string((n + k + 1) % kNotes);
      link.line = static_cast<std::uint64_t>(k);
      link.context = line;
      entry.outgoing_links.push_back(std::move(link));
    }
    graph.files.emplace("Note " + std::to_string(n) + ".md", std::move(entry));
  }
  ASSERT_TRUE(write_graph_index(project.path(), graph, 1).ok());
}

struct SwitchWhileLoading : ::testing::Test {
  TempDir home, big, small;
  SwitchWhileLoading() {
    store_large_index(big);
    small.write("a.md", "# A\n");
    small.write("b.md", "[[a]]\n");
  }
  // The first project opened, a change made while its index is read, and
  // then the second opened.
  static void switch_after_a_change(CliSession& cli, const TempDir& from, const TempDir& to) {
    ASSERT_NE(cli.ok("set_root_path", path_arg(from.str())), "");
    ASSERT_NE(cli.ok("write_file", "{\"path\":\"x.md\",\"content\":" + json_string("see [[Note 7]]") + "}"), "");
    ASSERT_NE(cli.ok("set_root_path", path_arg(to.str())), "");
  }
};

TEST_F(SwitchWhileLoading, TheNextProjectsQueriesAnswer) {
  for (int round = 0; round < 3; ++round) {
    CliSession cli(home.str());
    switch_after_a_change(cli, big, small);
    auto reply = std::async(std::launch::async, [&] { return cli.ok("get_backlinks", R"j({"filePath":"a.md"})j"); });
    if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      cli.signal(SIGKILL);  // ends the read of the reply
      reply.wait();
      FAIL() << "no answer after the switch (round " << round << ")";
    }
    EXPECT_EQ(reply.get(), "[]");  // answered, from the second project (never indexed)
    EXPECT_EQ(cli.finish(), 0);
  }
  // The change made while the first project's index was read still reached
  // it: the next project did not wait for that save, but the save was made.
  const GraphIndex stored = load_graph_index(big.str());
  const auto entry = stored.files.find(std::string_view("x.md"));
  ASSERT_NE(entry, stored.files.end());
  ASSERT_EQ(entry->second.outgoing_links.size(), 1u);
  EXPECT_EQ(entry->second.outgoing_links[0].target.str(), "Note 7");  // unresolved: the note is only in the index
  EXPECT_EQ(stored.files.size(), static_cast<std::size_t>(kNotes) + 1);
}

TEST_F(SwitchWhileLoading, ATerminatingSignalEndsTheProcessSoon) {
  CliSession cli(home.str());
  switch_after_a_change(cli, big, small);
  ASSERT_NE(cli.ok("set_root_path", path_arg(big.str())), "");  // read again, and still reading
  cli.signal(SIGTERM);
  auto ended = std::async(std::launch::async, [&] { return cli.finish(); });
  if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    cli.signal(SIGKILL);
    ended.wait();
    FAIL() << "SIGTERM did not end the process";
  }
  EXPECT_EQ(ended.get(), 128 + SIGTERM);
}

}  // namespace
}  // namespace velna
