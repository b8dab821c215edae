// The project text search and the tree listing on a generated project of
// 10,000 Markdown files (about 100 MB in 100 folders), with ripgrep and
// grep -r on the same folder in the same run for comparison. Wall-clock
// times: the search uses several threads, the tools run as child processes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "commands/project_file_bodies.hpp"
#include "state/app_state.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr size_t kFileBytes = 10'000;
constexpr const char* kRareWord = "Quokkaphant";  // in 1 file of 500
constexpr const char* kCommonWord = "river";      // in every file

// The generated project, made once and removed at exit.
struct Corpus {
  fs::path root;
  fs::path out;  // where the tools' output goes
  std::unique_ptr<AppState> state = new_app_state();

  Corpus() {
    root = fs::temp_directory_path() / ("velna-search-bench-" + std::to_string(::getpid()));
    out = root.string() + ".out";
    const std::vector<std::string> words = {"the",    "river",  "stone",   "light",  "quiet",   "garden", "paper",
                                            "winter", "signal", "harbour", "orange", "thunder", "meadow", "copper",
                                            "lantern", "Ärger", "école",   "plan",   "notes",   "draft"};
    std::mt19937 rng(42);
    for (int f = 0; f < kFolders; ++f) {
      const fs::path folder = root / ("folder-" + std::to_string(f));
      fs::create_directories(folder);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        std::string text = "# Document " + std::to_string(f * kFilesPerFolder + i) + "\n\n";
        size_t line_length = 0;
        while (text.size() < kFileBytes) {
          const std::string& w = words[rng() % words.size()];
          text += w;
          line_length += w.size() + 1;
          if (line_length > 70) {
            text += '\n';
            line_length = 0;
          } else {
            text += ' ';
          }
        }
        if ((f * kFilesPerFolder + i) % 500 == 7) text += "\nA line with the " + std::string(kRareWord) + " in it.\n";
        std::ofstream(folder / ("note-" + std::to_string(i) + ".md"), std::ios::binary) << text;
      }
    }
    set_locked(state->root_path, std::optional<std::string>(root.string()));
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(out, ec);
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void search(benchmark::State& st, const char* query, bool case_sensitive, bool whole_word) {
  Corpus& c = corpus();
  size_t results = 0;
  for (auto _ : st) {
    auto r = search_project(*c.state, query, case_sensitive, whole_word, "bench");
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    results = r.ok() ? r->results.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  st.counters["results"] = static_cast<double>(results);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kFolders * kFilesPerFolder * kFileBytes);
}

void tool(benchmark::State& st, const std::string& command_line) {
  Corpus& c = corpus();
  const std::string command = command_line + " '" + c.root.string() + "' > '" + c.out.string() + "' 2>/dev/null";
  for (auto _ : st) {
    const int rc = std::system(command.c_str());
    if (rc == -1 || WEXITSTATUS(rc) > 1) st.SkipWithError(("failed: " + command).c_str());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kFolders * kFilesPerFolder * kFileBytes);
}

void BM_SearchProject_Literal(benchmark::State& st) { search(st, kRareWord, true, false); }
void BM_Ripgrep_Literal(benchmark::State& st) { tool(st, std::string("rg --no-config -n -F ") + kRareWord); }
void BM_GrepR_Literal(benchmark::State& st) { tool(st, std::string("grep -r -n -F ") + kRareWord); }

void BM_SearchProject_CaseInsensitive(benchmark::State& st) { search(st, "quokkaPHANT", false, false); }
void BM_Ripgrep_CaseInsensitive(benchmark::State& st) { tool(st, "rg --no-config -n -i -F quokkaPHANT"); }

void BM_SearchProject_WholeWord(benchmark::State& st) { search(st, kRareWord, true, true); }
void BM_Ripgrep_WholeWord(benchmark::State& st) { tool(st, std::string("rg --no-config -n -w -F ") + kRareWord); }

// A word in every file: the 500-result limit ends the search early.
void BM_SearchProject_Common(benchmark::State& st) { search(st, kCommonWord, true, false); }

void BM_ListFilesTree(benchmark::State& st) {
  Corpus& c = corpus();
  for (auto _ : st) {
    auto r = list_files_tree(*c.state, std::nullopt, std::nullopt);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_SearchProject_Literal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep_Literal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepR_Literal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchProject_CaseInsensitive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep_CaseInsensitive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchProject_WholeWord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ripgrep_WholeWord)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchProject_Common)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListFilesTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velna
