// What looking for sync conflict copies costs against opening a project of
// 10,000 notes (the aim: at most 5% more). The project is the graph
// benchmark's (bench/make_bench_project.py DIR 10000 --links, made on first
// use under the temp folder, or VELNA_BENCH_PROJECT), with 20 conflict
// copies of several clients added beside its notes.
//
//   build/bench/sync_bench --benchmark_repetitions=5
//
// Compare BM_ListSyncConflicts with BM_OpenProjectThenFirstQuery: the page
// asks for the list once the project is open.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "commands/graph_bodies.hpp"
#include "commands/workspace_bodies.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"
#include "sync/conflict_scan.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> project() {
  static std::optional<fs::path> made = [] {
    const char* env = std::getenv("VELNA_BENCH_PROJECT");
    fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / "velna-bench" / "graph-10k";
    if (!fs::exists(dir)) {
      const fs::path script = fs::path(VELNA_SOURCE_DIR) / "bench/make_bench_project.py";
      const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "' 10000 --links";
      if (std::system(command.c_str()) != 0) fs::remove_all(dir);
    }
    if (!fs::exists(dir)) return std::optional<fs::path>();
    // Copies beside notes of the project's top folders; added once, kept
    // (they change nothing the other benchmarks count but one listing).
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.is_directory() || e.path().filename().string().front() == '.') continue;
      for (const auto& f : fs::directory_iterator(e.path())) {
        const std::string name = f.path().filename().string();
        if (n >= 20 || f.path().extension() != ".md" || name.find("sync-conflict") != std::string::npos) continue;
        const std::string stem = f.path().stem().string();
        const std::string copy = n % 2 ? stem + ".sync-conflict-20261218-101010-ABCDEFG.md"
                                       : stem + " (Ann's conflicted copy 2026-12-18).md";
        if (!fs::exists(e.path() / copy)) std::ofstream(e.path() / copy) << "copy\n";
        ++n;
      }
    }
    return std::optional<fs::path>(dir);
  }();
  return made;
}

#define VELNA_PROJECT_OR_SKIP(st)                                        \
  const auto root_dir = project();                                       \
  if (!root_dir) {                                                       \
    st.SkipWithError("no project of 10000 notes (see the header)");      \
    return;                                                              \
  }

// Opening as the window does it, up to the first graph answer.
void BM_OpenProjectThenFirstQuery(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st);
  auto state = new_app_state();
  AppHandle app;
  (void)set_root_path(*state, app, root_dir->string());
  background().wait_idle(std::chrono::minutes(5));
  if (get_graph_index(*state).files.empty()) (void)rebuild_graph_index_command(*state);
  for (auto _ : st) {
    (void)set_root_path(*state, app, root_dir->string());
    benchmark::DoNotOptimize(get_graph_overview_text(*state));
    st.PauseTiming();
    background().wait_idle(std::chrono::minutes(2));
    st.ResumeTiming();
  }
}

// The whole look for conflict copies of the same project.
void BM_ListSyncConflicts(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st);
  size_t found = 0;
  for (auto _ : st) {
    auto list = find_sync_conflicts(*root_dir);
    found = list.size();
    benchmark::DoNotOptimize(list);
  }
  st.counters["conflicts"] = static_cast<double>(found);
}

BENCHMARK(BM_OpenProjectThenFirstQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSyncConflicts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velna
