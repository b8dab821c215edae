// Opening a project with its stored link graph: the stored index is read off
// the opening thread and queries wait for it, changes made meanwhile are
// kept, the previous project's last change is saved, reopening reads the
// newest index, saves come once a burst of changes pauses, a refresh asked
// for "when stale" reads only what changed on disk, and files changed by
// other programs reach the graph before it is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/graph_bodies.hpp"
#include "commands/project_file_bodies.hpp"
#include "commands/workspace_bodies.hpp"
#include "graph/graph_saver.hpp"
#include "graph/graph_store.hpp"
#include "records/graph_records_text.hpp"
#include "records/json/datetime.hpp"
#include "support/background.hpp"
#include "support/temp_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;
using velna::testing::read_file;
using velna::testing::TempDir;

// Sets a file's last-write time to `ago` seconds before now.
void written_ago(const fs::path& file, std::int64_t ago) {
  const timespec t{static_cast<time_t>(utc_now().seconds - ago), 0};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

struct Opening : ::testing::Test {
  TempDir home, first, second;
  std::unique_ptr<AppState> state = new_app_state();
  std::atomic<int> events{0};
  AppHandle app{[this](std::string_view name, std::string_view) {
                  if (name == kGraphRebuildCompleteEvent) ++events;
                },
                {}};

  Opening() {
    ::setenv("HOME", home.str().c_str(), 1);
    for (const TempDir* p : {&first, &second}) {
      p->write("a.md", "# A\n");
      p->write("b.md", "# B\n[[a]]\n");
    }
  }
  void open(const TempDir& project) { ASSERT_TRUE(set_root_path(*state, app, project.str()).ok()); }
  void settle() { ASSERT_TRUE(background().wait_idle(std::chrono::seconds(30))); }
  // What the next open reads: the stored index with its log applied.
  std::string stored(const TempDir& project) { return graph_index_text(load_graph_index(project.str()), true, 1); }
  // The first project's stored index as if written 30 s ago, over files a
  // minute old: what a reopen finds after an earlier session.
  void store_an_older_graph() {
    open(first);
    ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
    settle();
    std::string text = read_file(first / ".velna.nosync/graph_index.json");
    const std::string key = "\"updated_at\":\"";
    const size_t at = text.find(key) + key.size();
    const size_t end = text.find('"', at);
    text.replace(at, end - at, format_datetime_offset(DateTime{utc_now().seconds - 30, 0}));
    first.write(".velna.nosync/graph_index.json", text);
    for (const char* f : {"a.md", "b.md"}) written_ago(first / f, 60);
  }
  // What a process that opens the project later answers from the stored
  // index alone, and after its own "when stale" refresh.
  std::pair<std::vector<std::string>, std::vector<std::string>> next_open_backlinks(const std::string& key) {
    auto later = new_app_state();
    AppHandle quiet{[](std::string_view, std::string_view) {}, {}};
    EXPECT_TRUE(set_root_path(*later, quiet, first.str()).ok());
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& b : get_backlinks(*later, key)) out.first.push_back(b.source.str());
    EXPECT_TRUE(start_graph_rebuild_command(*later, quiet, true).ok());
    EXPECT_TRUE(background().wait_idle(std::chrono::seconds(30)));
    for (const auto& b : get_backlinks(*later, key)) out.second.push_back(b.source.str());
    return out;
  }
  std::vector<std::string> backlink_sources(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& b : get_backlinks(*state, key)) out.push_back(b.source.str());
    return out;
  }
};

TEST_F(Opening, QueriesAnswerTheStoredIndexAndChangesMadeWhileItIsReadAreKept) {
  open(first);
  ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
  settle();
  const std::string stamp = get_graph_updated_at(*state);
  first.write("c.md", "[[a]]\n");  // not in the stored index: only a refresh would find it

  open(first);
  ASSERT_TRUE(write_file(*state, "d.md", "[[a]]\n").ok());  // most likely while the index is read
  EXPECT_EQ(backlink_sources("a.md"), (std::vector<std::string>{"b.md", "d.md"}));
  EXPECT_NE(get_graph_updated_at(*state), stamp);  // stamped by the change
  settle();
  EXPECT_NE(stored(first).find("\"d.md\": {"), std::string::npos);
}

// The last change of a project is written even when another project is
// opened (or the same one reopened) before the pause that a save waits for.
TEST_F(Opening, TheLastChangeOfAProjectIsSavedAndReadBackWhenItIsReopened) {
  open(first);
  ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
  ASSERT_TRUE(write_file(*state, "c.md", "[[a]]\n").ok());
  open(second);
  EXPECT_EQ(backlink_sources("a.md"), std::vector<std::string>{});  // the second project's own (empty) index
  settle();
  EXPECT_NE(stored(first).find("\"c.md\": {"), std::string::npos);

  open(first);
  ASSERT_TRUE(write_file(*state, "e.md", "[[a]]\n").ok());
  open(first);  // at once: the read waits for the save of e.md
  EXPECT_EQ(backlink_sources("a.md"), (std::vector<std::string>{"b.md", "c.md", "e.md"}));
  settle();

  ASSERT_TRUE(write_file(*state, "f.md", "[[a]]\n").ok());
  ASSERT_TRUE(clear_root_path(*state).ok());
  settle();
  EXPECT_NE(stored(first).find("\"f.md\": {"), std::string::npos);
}

// The window closing waits for the saver: the last change is on disk when
// it returns, with no other background work waited for.
TEST_F(Opening, ClosingTheWindowWritesTheLastChange) {
  open(first);
  ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
  settle();
  ASSERT_TRUE(write_file(*state, "c.md", "[[a]]\n").ok());
  ASSERT_TRUE(finish_graph_saves(*state, std::chrono::seconds(30)));
  EXPECT_NE(stored(first).find("\"c.md\": {"), std::string::npos);
}

TEST_F(Opening, ABurstOfChangesIsSavedOnceItPauses) {
  open(first);
  ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
  settle();
  // A save writes the index whole or adds a line to its log: either counts.
  const auto saves = [] { return graph_index_writes() + graph_index_appends(); };
  const std::uint64_t before = saves();
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  std::uint64_t pauses = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(write_file(*state, "a.md", "# A\n[[b]] " + std::to_string(i) + "\n").ok());
    const auto now = std::chrono::steady_clock::now();
    if (i > 0 && now - last >= kGraphSaveQuiet) ++pauses;
    last = now;
  }
  const auto burst = last - start;
  settle();
  // One write, and on a busy machine one more for each time the burst
  // outlasted the longest wait of a save, or one save took as long as the
  // pause a save waits for.
  const auto allowed = 1 + pauses + burst / kGraphSaveLatest;
  EXPECT_LE(saves() - before, static_cast<std::uint64_t>(allowed));
  EXPECT_GE(saves() - before, 1u);
  EXPECT_NE(stored(first).find("[[b]] 19"), std::string::npos);
}

TEST_F(Opening, ARefreshWhenStaleReadsOnlyWhatChangedOnDisk) {
  first.write("c.md", "[[report.bin]]\n");
  first.write("report.bin", "bytes");  // a kind the graph holds no key for
  open(first);
  ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
  settle();

  // Nothing changed: nothing happens at all.
  open(first);
  const std::string stamp = get_graph_updated_at(*state);
  ASSERT_TRUE(start_graph_rebuild_command(*state, app, true).ok());
  settle();
  EXPECT_EQ(events.load(), 0);
  EXPECT_EQ(get_graph_updated_at(*state), stamp);

  // A file written, one added and one removed behind the program's back.
  first.write("a.md", "# A\n[[b]]\n");
  first.write("new.md", "[[b]]\n");
  fs::remove(first / "b.md");
  ASSERT_TRUE(start_graph_rebuild_command(*state, app, true).ok());
  settle();
  EXPECT_EQ(events.load(), 1);
  const GraphIndex g = get_graph_index(*state);
  EXPECT_FALSE(g.files.contains("b.md"));
  EXPECT_TRUE(g.files.contains("new.md"));
  ASSERT_EQ(g.broken_links.size(), 2u);  // a.md and new.md both link the removed b.md
  EXPECT_EQ(g.broken_links[0].source, "a.md");
  EXPECT_NE(stored(first).find("\"new.md\": {"), std::string::npos);

  // Without the flag it is a full rebuild, as always.
  ASSERT_TRUE(start_graph_rebuild_command(*state, app).ok());
  settle();
  EXPECT_EQ(events.load(), 2);
  ASSERT_EQ(backlink_sources("report.bin"), std::vector<std::string>{"c.md"});

  // The linked binary file removed behind the program's back: its link is
  // broken now, though no note changed.
  fs::remove(first / "report.bin");
  ASSERT_TRUE(start_graph_rebuild_command(*state, app, true).ok());
  settle();
  EXPECT_EQ(events.load(), 3);
  EXPECT_TRUE(backlink_sources("report.bin").empty());
  const GraphIndex after = get_graph_index(*state);
  EXPECT_TRUE(std::any_of(after.broken_links.begin(), after.broken_links.end(), [](const BrokenLink& b) {
    return b.source == "c.md" && b.target == "report.bin";
  }));

  // And brought back: the link reaches it again.
  first.write("report.bin", "bytes again");
  ASSERT_TRUE(start_graph_rebuild_command(*state, app, true).ok());
  settle();
  EXPECT_EQ(events.load(), 4);
  EXPECT_EQ(backlink_sources("report.bin"), std::vector<std::string>{"c.md"});
  EXPECT_EQ(get_graph_index(*state).broken_links.size(), 2u);  // a.md and new.md still link b.md
}

// Another program (or another Velna process) changes files after the graph
// last looked at them, then this process saves a change of its own. The
// save reads those files first: the graph answers them, and the stamp it
// writes does not hide them from the next open's refresh. Both ways a save
// comes: after the pause, and when the project closes.
TEST_F(Opening, FilesChangedOutsideReachTheGraphBeforeItIsWritten) {
  const std::vector<std::string> only_c{"c.md"};
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "saved as the project closes" : "saved after the pause");
    first.write("b.md", "# B\n[[a]]\n");
    for (const char* f : {"c.md", "d.md"}) fs::remove(first / f);
    store_an_older_graph();
    open(first);  // reads the index stamped 30 s ago
    EXPECT_EQ(backlink_sources("a.md"), std::vector<std::string>{"b.md"});

    first.write("b.md", "# B\nno link now\n");  // written outside, 10 s ago
    written_ago(first / "b.md", 10);
    first.write("c.md", "[[a]]\n");  // added outside
    written_ago(first / "c.md", 10);
    ASSERT_TRUE(write_file(*state, "d.md", "# D\n").ok());  // this process's own change
    if (close_first) open(second);
    settle();

    if (!close_first) {
      EXPECT_EQ(backlink_sources("a.md"), only_c);
    }
    const auto [stored_alone, refreshed] = next_open_backlinks("a.md");
    EXPECT_EQ(stored_alone, only_c);
    EXPECT_EQ(refreshed, only_c);
  }
}

// A note edited while Velna was closed, then a change of Velna's own before
// the open's "when stale" refresh runs: the refresh still finds the edit,
// since it compares the files with when the stored index was written, not
// with the stamp of the newer change.
TEST_F(Opening, TheOpensRefreshFindsAnEditMadeWhileClosedDespiteANewerChange) {
  store_an_older_graph();
  first.write("b.md", "# B\nno link now\n");
  written_ago(first / "b.md", 10);
  open(first);
  ASSERT_TRUE(write_file(*state, "d.md", "[[a]]\n").ok());
  ASSERT_TRUE(start_graph_rebuild_command(*state, app, true).ok());
  settle();
  EXPECT_EQ(backlink_sources("a.md"), std::vector<std::string>{"d.md"});
  EXPECT_EQ(next_open_backlinks("a.md").first, std::vector<std::string>{"d.md"});
}

// A graph command that would wait for the graph (the stored index of a
// large project still being read, or a refresh holding the graph) does not
// hold the thread that calls it, the window's: it answers once the graph is
// free, as it would have. Commands that need no wait answer on the spot.
TEST_F(Opening, AGraphCommandThatWouldWaitLeavesTheCallingThreadFree) {
  open(first);
  ASSERT_TRUE(rebuild_graph_index_command(*state).ok());
  settle();
  CommandHost host{*state, app};
  auto call = [&](const std::string& name, json::Value args) {
    auto answered = std::make_shared<std::promise<CommandReply>>();
    CommandInvoke inv;
    inv.name = name;
    inv.payload.value = std::move(args);
    inv.reply = [answered](CommandReply r) { answered->set_value(std::move(r)); };
    EXPECT_TRUE(invoke_handler(host, inv)) << name;
    return answered->get_future();
  };
  const json::Value of_a{{"filePath", "a.md"}};
  auto free_now = call("get_backlinks", of_a);
  ASSERT_EQ(free_now.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // answered on the spot
  const std::string backlinks = free_now.get().body;
  EXPECT_NE(backlinks.find("b.md"), std::string::npos) << backlinks;

  // Another thread holds the graph, as a refresh does, until told to let go
  // (or, were a call to wait for it on this thread, for at most 5 s).
  std::promise<void> held, let_go;
  std::atomic<bool> released{false};
  std::thread holder([&] {
    {
      std::lock_guard graph_lock(state->graph_index->mutex);
      held.set_value();
      let_go.get_future().wait_for(std::chrono::seconds(5));
    }
    released = true;
  });
  held.get_future().wait();
  auto waiting = call("get_backlinks", of_a);
  auto context = call("get_file_graph_context", of_a);
  auto tags = call("update_markdown_tags", json::Value{{"filePath", "a.md"}, {"tags", json::Value::array({"t"})}});
  EXPECT_FALSE(released.load()) << "a call waited for the graph on the calling thread";
  let_go.set_value();
  holder.join();  // the graph is free again: the calls answer
  for (auto* f : {&waiting, &context, &tags}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_EQ(waiting.get().body, backlinks);
  EXPECT_NE(context.get().body.find("\"backlinks\""), std::string::npos);
  EXPECT_EQ(tags.get().body, "\"tags: [t]\\n# A\\n\"");
  EXPECT_EQ(read_file(first / "a.md"), "tags: [t]\n# A\n");
}

}  // namespace
}  // namespace velna
