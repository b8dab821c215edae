// The project text search and the tree listing next to ripgrep and find on
// the same folder in the same run, with the ratio of their median wall times;
// the listing also beside find's walk made in this process (fts), which
// leaves out the cost of starting a program, and velna-cli answering the
// listing as a process (with its start and opening of the project alone).
//
//   bench/make_bench_project.py /work/benchdata/p10k 10000      # once; 100000 for 1 GB
//   VELNA_BENCH_PROJECT=/work/benchdata/p10k build/bench/search_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
//
// Without VELNA_BENCH_PROJECT it makes a small project of its own (10,000
// Markdown files of 1 kB). The tools run as child processes writing to a
// file (ripgrep stops at the first match when its output is /dev/null).
// "peak_rss_MB" is the bench process's peak so far: the searches run first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fts.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "commands/project_file_bodies.hpp"
#include "records/json/codec.hpp"
#include "state/app_state.hpp"

extern char** environ;

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRareWord = "Quokkaphant";  // in 1 file of 500
constexpr const char* kNonAsciiWord = "Größenwahn";  // in 1 file of 300
constexpr const char* kCommonWord = "river";       // in every file

// The small project made when no folder is given, removed at exit.
struct OwnProject {
  fs::path root = fs::temp_directory_path() / ("velna-search-bench-" + std::to_string(::getpid()));

  OwnProject() {
    const std::vector<std::string> words = {"the",    "river",  "stone",   "light",  "quiet",   "garden", "paper",
                                            "winter", "signal", "harbour", "orange", "thunder", "meadow", "copper",
                                            "lantern", "Ärger", "école",   "plan",   "notes",   "draft"};
    std::mt19937 rng(42);
    for (int i = 0; i < 10'000; ++i) {
      const fs::path folder = root / ("folder-" + std::to_string(i % 100)) / ("part-" + std::to_string(i % 7));
      fs::create_directories(folder);
      std::string text = "# Document " + std::to_string(i) + " by the river\n\n";
      while (text.size() < 1000) text += words[rng() % words.size()] + ((rng() % 12) ? " " : "\n");
      if (i % 500 == 7) text += "\nA line with the " + std::string(kRareWord) + " in it.\n";
      if (i % 300 == 11) text += "\nEin Anfall von " + std::string(kNonAsciiWord) + ".\n";
      std::ofstream(folder / ("note-" + std::to_string(i) + (i % 3 ? ".md" : ".txt")), std::ios::binary) << text;
    }
  }
  ~OwnProject() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Project {
  fs::path root;
  fs::path out = fs::temp_directory_path() / ("velna-search-bench-" + std::to_string(::getpid()) + ".out");
  std::unique_ptr<OwnProject> own;
  std::unique_ptr<AppState> state = new_app_state();

  Project() {
    if (const char* given = std::getenv("VELNA_BENCH_PROJECT"); given && *given) {
      root = given;
    } else {
      own = std::make_unique<OwnProject>();
      root = own->root;
    }
    set_locked(state->root_path, std::optional<std::string>(root.string()));
  }
  ~Project() {
    std::error_code ec;
    fs::remove(out, ec);
  }
};

Project& project() {
  static Project p;
  return p;
}

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void run_search(benchmark::State& st, std::string query, bool case_sensitive, bool whole_word) {
  Project& p = project();
  size_t results = 0;
  for (auto _ : st) {
    auto r = search_project(*p.state, query, case_sensitive, whole_word, "bench");
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    results = r.ok() ? r->results.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  st.counters["results"] = static_cast<double>(results);
  st.counters["peak_rss_MB"] = peak_rss_mb();
}

// The listing as the command answers it: the tree and its JSON text.
void run_listing(benchmark::State& st) {
  Project& p = project();
  size_t bytes = 0;
  for (auto _ : st) {
    auto r = list_files_tree_json(*p.state, std::nullopt, std::nullopt);
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    bytes = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}

// Runs the tool with the project folder in place of "DIR", its output into
// a file; exit codes 0 and 1 (nothing found) are fine.
void run_tool(benchmark::State& st, std::vector<std::string> args) {
  Project& p = project();
  for (auto& a : args) {
    if (a == "DIR") a = p.root.string();
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : st) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
      st.SkipWithError(("failed: " + args[0]).c_str());
      break;
    }
  }
}

// The walk `find -type f` makes, in this process: fts without a stat of
// each entry (the listing's types decide), every file's path on its own line.
void run_fts_walk(benchmark::State& st) {
  Project& p = project();
  size_t files = 0;
  for (auto _ : st) {
    std::string root = p.root.string();
    char* const roots[] = {root.data(), nullptr};
    FTS* fts = ::fts_open(roots, FTS_PHYSICAL | FTS_NOSTAT | FTS_NOCHDIR, nullptr);
    if (!fts) {
      st.SkipWithError("fts_open failed");
      break;
    }
    std::string out;
    files = 0;
    while (FTSENT* e = ::fts_read(fts)) {
      if (e->fts_info == FTS_F || e->fts_info == FTS_NSOK) {
        out.append(e->fts_path, e->fts_pathlen);
        out += '\n';
        ++files;
      }
    }
    ::fts_close(fts);
    benchmark::DoNotOptimize(out);
  }
  st.counters["files"] = static_cast<double>(files);
}

// Each case: our command and the outside tool doing the same work (a
// process), or a peer that does it in this process.
struct Case {
  std::string name;
  void (*ours)(benchmark::State&, const Case&);
  std::vector<std::string> tool;
  std::string query;
  bool case_sensitive = true, whole_word = false;
  void (*peer)(benchmark::State&) = nullptr;
  std::vector<std::string> cli = {};  // our side as a velna-cli process
};

void search_case(benchmark::State& st, const Case& c) { run_search(st, c.query, c.case_sensitive, c.whole_word); }
// The count past the cap: every file searched, no line sent.
void count_case(benchmark::State& st, const Case& c) {
  Project& p = project();
  std::uint32_t lines = 0;
  for (auto _ : st) {
    auto r = search_project_more(*p.state, c.query, c.case_sensitive, c.whole_word, std::nullopt, 0, "bench");
    if (!r.ok()) st.SkipWithError(r.error().c_str());
    lines = r.ok() ? r->matching_lines : 0;
    benchmark::DoNotOptimize(r);
  }
  st.counters["matching_lines"] = static_cast<double>(lines);
  st.counters["peak_rss_MB"] = peak_rss_mb();
}
void listing_case(benchmark::State& st, const Case&) { run_listing(st); }
void cli_case(benchmark::State& st, const Case& c) { run_tool(st, c.cli); }

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"Literal", search_case, {"rg", "--no-config", "-F", "-c", kRareWord, "DIR"}, kRareWord, true, false},
      {"CaseInsensitive", search_case, {"rg", "--no-config", "-F", "-c", "-i", "quokkaPHANT", "DIR"}, "quokkaPHANT", false,
       false},
      {"WholeWord", search_case, {"rg", "--no-config", "-F", "-c", "-w", kRareWord, "DIR"}, kRareWord, true, true},
      {"NonAscii", search_case, {"rg", "--no-config", "-F", "-c", kNonAsciiWord, "DIR"}, kNonAsciiWord, true, false},
      // A word in every file: the 500-result cap ends the search early.
      {"CappedCommonWord", search_case, {}, kCommonWord, true, false},
      // The same word counted in every file, past the cap.
      {"CountCommonWord", count_case, {"rg", "--no-config", "-F", "-c", kCommonWord, "DIR"}, kCommonWord, true, false},
      {"ListFilesTree", listing_case, {"find", "DIR", "-type", "f"}, "", true, false},
      {"ListFilesTreeInProcess", listing_case, {}, "", true, false, run_fts_walk},
      // From outside: velna-cli opening the project and answering the
      // listing, beside find; then its parts (the start alone, the start and
      // the opening of the project), so that the rest is the listing's own.
      {"ListFilesTreeCli", cli_case, {"find", "DIR", "-type", "f"}, "", true, false, nullptr,
       {VELNA_CLI, "--root", "DIR", "list_files_tree"}},
      {"CliStart", cli_case, {}, "", true, false, nullptr, {VELNA_CLI, "get_root_path"}},
      {"CliOpenProject", cli_case, {}, "", true, false, nullptr, {VELNA_CLI, "--root", "DIR", "get_root_path"}},
  };
  return table;
}

// Keeps the median and spread of every benchmark for the closing table.
struct MedianReporter : benchmark::ConsoleReporter {
  std::map<std::string, double> median_ms, stddev_ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.function_name;
      const double ms = run.GetAdjustedRealTime();  // in the benchmark's unit: ms
      if (run.aggregate_name == "median") median_ms[name] = ms;
      if (run.aggregate_name == "stddev") stddev_ms[name] = ms;
      if (run.aggregate_name.empty() && !median_ms.count(name + "#single")) median_ms[name + "#single"] = ms;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace velna

int main(int argc, char** argv) {
  using namespace velna;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark(("Velna/" + c.name).c_str(), [&c](benchmark::State& st) { c.ours(st, c); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    if (!c.tool.empty()) {
      benchmark::RegisterBenchmark(("Tool/" + c.name).c_str(), [&c](benchmark::State& st) { run_tool(st, c.tool); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    } else if (c.peer) {
      benchmark::RegisterBenchmark(("Tool/" + c.name).c_str(), c.peer)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
  }
  // velna-cli keeps its per-user files in a home of its own here.
  const fs::path home = fs::temp_directory_path() / ("velna-search-bench-home-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  std::printf("project: %s\n", project().root.c_str());
  // One search first, so that no repetition pays for reading from disk.
  (void)search_project(*project().state, kRareWord, true, false, "warm-up");
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-18s %14s %14s %8s\n", "case (median ms)", "velna ± sd", "tool ± sd", "ratio");
  const auto time_of = [&](const std::string& name, double& median, double& sd) {
    if (reporter.median_ms.count(name)) {
      median = reporter.median_ms[name];
      sd = reporter.stddev_ms.count(name) ? reporter.stddev_ms[name] : 0;
      return true;
    }
    if (!reporter.median_ms.count(name + "#single")) return false;
    median = reporter.median_ms[name + "#single"];
    sd = 0;
    return true;
  };
  for (const auto& c : cases()) {
    double ours = 0, ours_sd = 0, tool = 0, tool_sd = 0;
    if (!time_of("Velna/" + c.name, ours, ours_sd)) continue;
    if ((c.tool.empty() && !c.peer) || !time_of("Tool/" + c.name, tool, tool_sd)) {
      std::printf("%-18s %7.1f ± %4.1f %14s %8s\n", c.name.c_str(), ours, ours_sd, "-", "-");
      continue;
    }
    std::printf("%-18s %7.1f ± %4.1f %7.1f ± %4.1f %7.2fx\n", c.name.c_str(), ours, ours_sd, tool, tool_sd,
                tool > 0 ? ours / tool : 0.0);
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
