// The link graph on a generated project of 10,000 Markdown files (100
// folders, about 3 KB each, with headings, a tags line, about nine links each:
// wiki links, relative Markdown links, an image reference and now and then a
// broken link), with `rg -c '\[\['` over the same folder in the same run for
// comparison. Wall-clock times: the build reads, parses and resolves on
// several threads, ripgrep runs as a child process. A write's graph file is
// saved by the background saver: the write benchmarks give the time until
// write_file returns, and until the saved file is on disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/graph_bodies.hpp"
#include "commands/project_file_bodies.hpp"
#include "graph/graph_build.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;
constexpr size_t kFileBytes = 3'000;

std::string note_key(int n) {
  return "folder-" + std::to_string(n / kFilesPerFolder) + "/note-" + std::to_string(n) + ".md";
}

// One generated note: prose lines with links to other notes here and there.
std::string note_text(int n, std::mt19937& rng, int variant) {
  const std::vector<std::string> words = {"the",    "river",  "stone",   "light",   "quiet",  "garden",  "paper",
                                          "winter", "signal", "harbour", "orange",  "meadow", "copper", "lantern"};
  std::string text = "# Note " + std::to_string(n) + "\n\ntags: [topic-" + std::to_string(n % 37) + ", draft]\n\n";
  int line = 0;
  while (text.size() < kFileBytes) {
    ++line;
    if (line % 12 == 0) text += "## Section " + std::to_string(line / 12) + "\n\n";
    std::string sentence;
    for (int w = 0; w < 10; ++w) sentence += words[rng() % words.size()] + " ";
    if (line % 8 == 0) sentence += "see [[note-" + std::to_string(rng() % kFiles) + "]] ";
    if (line % 12 == 0) {
      const int other = static_cast<int>(rng() % kFiles);
      sentence += "and [the other one](../" + note_key(other) + ") ";
    }
    if (line == 9) sentence += "![figure](../images/figure.png) ";
    if (line == 11 && n % 50 == 0) sentence += "[[no such note]] ";
    if (line == 13 && variant > 0) sentence += "[[note-" + std::to_string(variant) + "]] ";
    text += sentence + "\n";
  }
  return text;
}

struct Project {
  fs::path root;
  fs::path out;
  std::unique_ptr<AppState> state = new_app_state();

  Project() {
    root = fs::temp_directory_path() / ("velna-graph-bench-" + std::to_string(::getpid()));
    out = root.string() + ".out";
    std::mt19937 rng(7);
    fs::create_directories(root / "images");
    std::ofstream(root / "images" / "figure.png", std::ios::binary) << "png";
    for (int n = 0; n < kFiles; ++n) {
      const fs::path file = root / note_key(n);
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << note_text(n, rng, 0);
    }
    set_locked(state->root_path, std::optional<std::string>(root.string()));
    set_locked(*state->graph_index, build_graph_index(root));
  }
  ~Project() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(out, ec);
  }
};

Project& project() {
  static Project p;
  return p;
}

void BM_BuildGraphIndex(benchmark::State& st) {
  Project& p = project();
  size_t links = 0;
  for (auto _ : st) {
    GraphIndex index = build_graph_index(p.root);
    links = 0;
    for (const auto& [key, entry] : index.files) links += entry.outgoing_links.size();
    benchmark::DoNotOptimize(index);
  }
  st.counters["files"] = kFiles;
  st.counters["links"] = static_cast<double>(links);
}

void BM_RipgrepCountWikiLinks(benchmark::State& st) {
  Project& p = project();
  const std::string command =
      "rg --no-config -c '\\[\\[' '" + p.root.string() + "' > '" + p.out.string() + "' 2>/dev/null";
  for (auto _ : st) {
    const int rc = std::system(command.c_str());
    if (rc == -1 || WEXITSTATUS(rc) > 1) st.SkipWithError(("failed: " + command).c_str());
  }
}

// The interface's rebuild: build, save graph_index.json, swap in.
void BM_RebuildGraphIndexCommand(benchmark::State& st) {
  Project& p = project();
  for (auto _ : st) {
    auto r = rebuild_graph_index_command(*p.state);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void wait_for_saver(benchmark::State& st) {
  if (!background().wait_idle(std::chrono::minutes(2))) st.SkipWithError("the graph saver did not finish");
}

// Saves of one note whose text changes (a link added or taken away each
// time): until write_file returns (the file write and the graph update; the
// background save of graph_index.json is waited for outside the timing), or
// until graph_index.json is written and flushed too.
void write_changed_note(benchmark::State& st, bool time_the_save) {
  Project& p = project();
  const std::string key = note_key(4321);
  std::mt19937 rng(99);
  const std::string texts[2] = {note_text(4321, rng, 0), note_text(4321, rng, 1234)};
  int i = 0;
  wait_for_saver(st);
  for (auto _ : st) {
    auto r = write_file(*p.state, key, texts[++i % 2]);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    if (!time_the_save) st.PauseTiming();
    wait_for_saver(st);
    if (!time_the_save) st.ResumeTiming();
  }
}

void BM_WriteFileReturns(benchmark::State& st) { write_changed_note(st, false); }
void BM_WriteFileUntilGraphSaved(benchmark::State& st) { write_changed_note(st, true); }

// A save of a new note: the key set changes, so every link resolves again.
void BM_WriteNewFileReturns(benchmark::State& st) {
  Project& p = project();
  std::mt19937 rng(5);
  const std::string text = note_text(77, rng, 0);
  int i = 0;
  wait_for_saver(st);
  for (auto _ : st) {
    auto r = write_file(*p.state, "new/new-note-" + std::to_string(++i) + ".md", text);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    st.PauseTiming();
    wait_for_saver(st);
    st.ResumeTiming();
  }
}

void BM_GetBacklinks(benchmark::State& st) {
  Project& p = project();
  wait_for_saver(st);
  const std::string key = note_key(1000);
  size_t count = 0;
  for (auto _ : st) {
    auto r = get_backlinks(*p.state, key);
    count = r.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["backlinks"] = static_cast<double>(count);
}

BENCHMARK(BM_BuildGraphIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RipgrepCountWikiLinks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildGraphIndexCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFileReturns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFileUntilGraphSaved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteNewFileReturns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetBacklinks)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velna
