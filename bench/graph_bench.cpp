// The link graph on generated projects of 10,000 and 100,000 notes
// (bench/make_bench_project.py --links: about 10 kB and 33 links a note,
// about 332,000 links at 10,000 notes), next to `rg -c '\[\['` and `rg -l`
// over the same folder in the same run; and on a vault of 10,000 notes whose
// every name appears in 10 language folders, with as many links, by name, by
// folder and name, and by path (--namesakes).
//
//   bench/make_bench_project.py /tmp/velna-bench/graph-10k 10000 --links    # made on first use
//   bench/make_bench_project.py /tmp/velna-bench/graph-namesakes-10k 10000 --namesakes  # made on first use
//   bench/make_bench_project.py /tmp/velna-bench/graph-100k 100000 --links  # only when asked for
//   build/bench/graph_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// VELNA_BENCH_PROJECT, VELNA_BENCH_NAMESAKES and VELNA_BENCH_PROJECT_100K
// name other folders; the 100,000-note cases run only when that folder
// exists. Whole-process cases
// run velna-cli (beside this program) and ripgrep as children, with a temp
// HOME, and report the child's peak memory as "peak_rss_MB". Writes report
// the time until write_file answers and until graph_index.json is on disk;
// "write + fsync" of the same note is the floor a save cannot go below.
// The rebuild's floor is `rg -c` plus "RebuildWritesFloor": the stored index
// and the reply written with none of the program's code.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/graph_bodies.hpp"
#include "commands/project_file_bodies.hpp"
#include "commands/workspace_bodies.hpp"
#include "graph/graph_build.hpp"
#include "graph/graph_store.hpp"
#include "graph/graph_updates.hpp"
#include "platform/fd_io.hpp"
#include "records/graph_records_text.hpp"
#include "scratch_dir.hpp"
#include "state/app_state.hpp"
#include "support/background.hpp"

extern char** environ;

namespace velna {
namespace {

namespace fs = std::filesystem;

const ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

fs::path beside_this_program(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / name; }

// The generated project of `notes` notes, made with the project's generator
// when missing (the 100,000-note one only when asked for); kNamesakes asks
// for the 10,000-note vault in ten languages.
constexpr int kNamesakes = -10'000;
std::optional<fs::path> project(int notes) {
  static std::map<int, std::optional<fs::path>> made;
  if (const auto it = made.find(notes); it != made.end()) return it->second;
  const bool namesakes = notes == kNamesakes;
  const char* env = std::getenv(namesakes           ? "VELNA_BENCH_NAMESAKES"
                                : notes == 10'000 ? "VELNA_BENCH_PROJECT"
                                                  : "VELNA_BENCH_PROJECT_100K");
  const std::string name = namesakes ? "graph-namesakes-10k" : "graph-" + std::to_string(notes / 1000) + "k";
  fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / "velna-bench" / name;
  if (!fs::exists(dir) && notes != 100'000) {
    const fs::path script = fs::path(VELNA_SOURCE_DIR) / "bench/make_bench_project.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "' 10000 " +
                                (namesakes ? "--namesakes" : "--links");
    if (std::system(command.c_str()) != 0) fs::remove_all(dir);
  }
  made[notes] = fs::exists(dir) ? std::optional<fs::path>(dir) : std::nullopt;
  return made[notes];
}

// The key of note n (its folder is the generator's choice).
std::string key_of_note(const fs::path& root, int n) {
  static std::map<std::pair<std::string, int>, std::string> found;
  auto [it, fresh] = found.try_emplace({root.string(), n});
  if (fresh) {
    const std::string names[2] = {"note-" + std::to_string(n) + ".md", "note-" + std::to_string(n) + ".txt"};
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      if (name == names[0] || name == names[1]) {
        it->second = fs::relative(e.path(), root).string();
        break;
      }
    }
  }
  return it->second;
}

struct ChildRun {
  bool ok = false;
  double peak_mb = 0;
};

// Runs a program with its output in a file (ripgrep stops at the first match
// when writing to /dev/null) and its own HOME.
ChildRun run_child(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string home = "HOME=" + (scratch().path / "home").string();
  std::vector<char*> env = {const_cast<char*>(home.c_str()), const_cast<char*>("LANG=C.UTF-8"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  int status = 0;
  struct rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  return {WIFEXITED(status) && WEXITSTATUS(status) <= 1, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

void child_case(benchmark::State& st, const std::vector<std::string>& args) {
  double peak = 0;
  const fs::path out = scratch().path / "out";
  for (auto _ : st) {
    const ChildRun r = run_child(args, out);
    if (!r.ok) st.SkipWithError(("failed: " + args[0]).c_str());
    peak = std::max(peak, r.peak_mb);
  }
  st.counters["peak_rss_MB"] = peak;
}

#define VELNA_PROJECT_OR_SKIP(st, notes)                                  \
  const auto root_dir = project(notes);                                   \
  if (!root_dir) {                                                        \
    st.SkipWithError("no project of " #notes " notes (see the header)"); \
    return;                                                               \
  }

// ---------------------------------------------------------------- whole processes, with the peer

void BM_RipgrepCountWikiLinks(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, static_cast<int>(st.range(0)));
  child_case(st, {"/usr/bin/rg", "--no-config", "-c", "\\[\\[", root_dir->string()});
}

void rebuild_by_velna_cli(benchmark::State& st, int notes) {
  VELNA_PROJECT_OR_SKIP(st, notes);
  child_case(st, {beside_this_program("velna-cli").string(), "--root", root_dir->string(), "rebuild_graph_index"});
}

void BM_RebuildGraphIndexProcess(benchmark::State& st) { rebuild_by_velna_cli(st, static_cast<int>(st.range(0))); }
void BM_RebuildNamesakeGraphIndexProcess(benchmark::State& st) { rebuild_by_velna_cli(st, kNamesakes); }

void BM_RipgrepListBacklinkSources(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, static_cast<int>(st.range(0)));
  child_case(st, {"/usr/bin/rg", "--no-config", "-l", "note-1000\\b", root_dir->string()});
}

// Opens the project (its stored index read in the background) and asks for
// one file's backlinks, which waits for that read.
void BM_GetBacklinksProcess(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, static_cast<int>(st.range(0)));
  if (!fs::exists(*root_dir / ".velna.nosync/graph_index.json")) {
    run_child({beside_this_program("velna-cli").string(), "--root", root_dir->string(), "rebuild_graph_index"},
              scratch().path / "out");
  }
  child_case(st, {beside_this_program("velna-cli").string(), "--root", root_dir->string(), "get_backlinks",
                  R"({"filePath":")" + key_of_note(*root_dir, 1000) + R"("})"});
}

// ---------------------------------------------------------------- in this process

struct Opened {
  std::unique_ptr<AppState> state = new_app_state();
  fs::path root;
};

// The project opened as the window opens it, once its stored index is read.
Opened& opened(const fs::path& root) {
  static std::map<std::string, Opened> all;
  auto [it, fresh] = all.try_emplace(root.string());
  if (fresh) {
    it->second.root = root;
    AppHandle app;
    (void)set_root_path(*it->second.state, app, root.string());
    background().wait_idle(std::chrono::minutes(5));
    if (get_graph_index(*it->second.state).files.empty()) (void)rebuild_graph_index_command(*it->second.state);
  }
  return it->second;
}

void build_graph_index_of(benchmark::State& st, int notes) {
  VELNA_PROJECT_OR_SKIP(st, notes);
  size_t links = 0;
  for (auto _ : st) {
    GraphIndex index = build_graph_index(*root_dir);
    links = 0;
    for (const auto& [key, entry] : index.files) links += entry.outgoing_links.size();
    benchmark::DoNotOptimize(index);
  }
  st.counters["links"] = static_cast<double>(links);
}

void BM_BuildGraphIndex(benchmark::State& st) { build_graph_index_of(st, 10'000); }
void BM_BuildNamesakeGraphIndex(benchmark::State& st) { build_graph_index_of(st, kNamesakes); }

// The stored text of the 10,000-note index, measured and written piece by
// piece into one reused buffer (as the store writes it), on one thread and
// on all: bytes per second is the serialiser's own speed.
void BM_SerializeStoredIndex(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  const GraphIndex index = get_graph_index(*opened(*root_dir).state);
  const unsigned threads = static_cast<unsigned>(st.range(0));
  size_t bytes = 0;
  for (auto _ : st) {
    const GraphTextPieces pieces(index, threads);
    std::vector<std::string> buffers(threads);
    std::atomic<size_t> next{0};
    auto work = [&](size_t t) {
      for (size_t i = next++; i < pieces.count(); i = next++) {
        if (buffers[t].size() < pieces.length(i, true)) buffers[t].resize(pieces.length(i, true));
        pieces.write(i, true, buffers[t].data());
      }
    };
    std::vector<std::thread> started;
    for (unsigned t = 1; t < threads; ++t) started.emplace_back(work, t);
    work(0);
    for (auto& t : started) t.join();
    bytes = pieces.size(true);
  }
  st.SetBytesProcessed(static_cast<int64_t>(bytes) * st.iterations());
  st.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

// The part of the whole-process rebuild's floor that `rg` does not have: the
// bytes it must write, with none of the program's code. graph_index.json's
// own text through a flushed temp renamed over it, and, during the flush,
// the reply's text into a file as velna-cli writes it to its output. Added
// to `rg -c` over the notes, this is what no rebuild can go below while the
// stored format and the reply stay as they are.
void BM_RebuildWritesFloor(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  const GraphIndex index = get_graph_index(*opened(*root_dir).state);
  const std::string stored = graph_index_text(index, true, 8);
  const std::string reply = graph_index_text(index, false, 8);
  const fs::path folder = scratch().path / "floor-index";
  const fs::path temp_path = folder / ".graph_index.json.tmp";
  fs::create_directories(folder);
  for (auto _ : st) {
    // The stored text written in 8 slices side by side, as the store writes
    // its pieces at their offsets.
    const int temp = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::atomic<bool> ok{temp >= 0};
    std::vector<std::thread> slices;
    for (size_t i = 0; i < 8 && ok; ++i) {
      slices.emplace_back([&, i] {
        const size_t from = stored.size() * i / 8, to = stored.size() * (i + 1) / 8;
        const ssize_t written = ::pwrite(temp, stored.data() + from, to - from, static_cast<off_t>(from));
        if (written != static_cast<ssize_t>(to - from)) ok = false;
      });
    }
    for (auto& t : slices) t.join();
    // The reply is written while the stored text is flushed, as the rebuild
    // does.
    std::thread replying([&] {
      const int out = ::open((folder / "reply").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || write_all(out, reply) != 0) ok = false;
      if (out >= 0) ::close(out);
    });
    const bool flushed = ok && ::fdatasync(temp) == 0;
    if (temp >= 0) ::close(temp);
    const bool renamed = flushed && ::rename(temp_path.c_str(), (folder / "graph_index.json").c_str()) == 0;
    replying.join();
    ok = ok && renamed;
    if (!ok) st.SkipWithError("write failed");
  }
  st.counters["stored_MB"] = static_cast<double>(stored.size()) / 1e6;
  st.counters["reply_MB"] = static_cast<double>(reply.size()) / 1e6;
}

// graph_index.json written and flushed to disk.
void BM_WriteStoredIndex(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  const GraphIndex index = get_graph_index(*opened(*root_dir).state);
  const fs::path target = scratch().path / "write-target";
  fs::create_directories(target);
  for (auto _ : st) {
    if (auto r = save_graph_index(target, index); !r) st.SkipWithError(r.error().c_str());
  }
}

void BM_LoadStoredIndex(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  (void)opened(*root_dir);
  size_t files = 0;
  for (auto _ : st) {
    GraphIndex index = load_graph_index(root_dir->string());
    files = index.files.size();
    benchmark::DoNotOptimize(index);
  }
  st.counters["files"] = static_cast<double>(files);
}

// set_root_path until it answers; the stored index is read meanwhile in the
// background (waited for outside the timing).
void BM_OpenProject(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  Opened& p = opened(*root_dir);
  AppHandle app;
  for (auto _ : st) {
    if (auto r = set_root_path(*p.state, app, root_dir->string()); !r) st.SkipWithError(r.error().c_str());
    st.PauseTiming();
    background().wait_idle(std::chrono::minutes(2));
    st.ResumeTiming();
  }
}

// Opening, then the first graph query, which waits for the stored index.
void BM_OpenProjectThenFirstQuery(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  Opened& p = opened(*root_dir);
  AppHandle app;
  for (auto _ : st) {
    (void)set_root_path(*p.state, app, root_dir->string());
    benchmark::DoNotOptimize(get_backlinks(*p.state, key_of_note(p.root, 1000)));
    st.PauseTiming();
    background().wait_idle(std::chrono::minutes(2));
    st.ResumeTiming();
  }
}

void wait_for_saver(benchmark::State& st) {
  if (!background().wait_idle(std::chrono::minutes(2))) st.SkipWithError("the graph saver did not finish");
}

// A note of the project whose text changes at each save (a link added or
// taken away), and its path.
struct ChangingNote {
  std::string key;
  std::string texts[2];
  explicit ChangingNote(const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().extension() == ".md" && e.path().string().find(".velna") == std::string::npos) {
        key = fs::relative(e.path(), root).string();
        break;
      }
    }
    std::ifstream in(root / key, std::ios::binary);
    texts[0].assign(std::istreambuf_iterator<char>(in), {});
    texts[1] = texts[0] + "\nand one more link to [[note-7]]\n";
  }
};

// Saves of one note: until write_file returns (the file write and the graph
// update; the background save of graph_index.json is waited for outside the
// timing), or until graph_index.json is written and flushed too.
void write_changed_note(benchmark::State& st, bool time_the_save, int notes = 10'000) {
  VELNA_PROJECT_OR_SKIP(st, notes);
  Opened& p = opened(*root_dir);
  const ChangingNote note(p.root);
  int i = 0;
  wait_for_saver(st);
  for (auto _ : st) {
    if (auto r = write_file(*p.state, note.key, note.texts[++i % 2]); !r) st.SkipWithError(r.error().c_str());
    if (!time_the_save) st.PauseTiming();
    wait_for_saver(st);
    if (!time_the_save) st.ResumeTiming();
  }
  (void)write_file(*p.state, note.key, note.texts[0]);
  wait_for_saver(st);
}

void BM_WriteFileReturns(benchmark::State& st) { write_changed_note(st, false); }
void BM_WriteNamesakeFileReturns(benchmark::State& st) { write_changed_note(st, false, kNamesakes); }

// The links to offer for rewriting when one language's topic folder (100
// notes, each name shared with nine other languages) is renamed.
void BM_ScanNamesakeFolderRename(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, kNamesakes);
  Opened& p = opened(*root_dir);
  size_t offered = 0;
  for (auto _ : st) {
    auto r = scan_rename_link_updates_command(*p.state, "de/topic-3", "de/topic-three");
    if (!r) st.SkipWithError(r.error().c_str());
    offered = r ? r->size() : 0;
  }
  st.counters["links_offered"] = static_cast<double>(offered);
}
void BM_WriteFileUntilGraphSaved(benchmark::State& st) { write_changed_note(st, true); }

// Tags set from outside, until the command answers: its small record of
// the externally tagged entries is on disk by then; the index is written
// later by the saver (waited for outside the timing). BM_WriteStoredIndex is
// what writing the whole index before the answer would cost instead. The
// note's own tags come back from its text at the end (two saves).
void BM_UpdateExternalTagsReturns(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  Opened& p = opened(*root_dir);
  const ChangingNote note(p.root);
  const std::vector<std::string> tag_sets[2] = {{"draft", "q3"}, {"final"}};
  wait_for_saver(st);
  int i = 0;
  for (auto _ : st) {
    if (auto r = update_external_tags(*p.state, note.key, tag_sets[++i % 2]); !r) st.SkipWithError(r.error().c_str());
    st.PauseTiming();
    wait_for_saver(st);
    st.ResumeTiming();
  }
  (void)write_file(*p.state, note.key, note.texts[1]);
  (void)write_file(*p.state, note.key, note.texts[0]);
  wait_for_saver(st);
}

// The floor: the same note written to a temp file, flushed and renamed over.
void BM_WriteAndFsyncPeer(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  const ChangingNote note(*root_dir);
  const fs::path target = scratch().path / "peer.md";
  const fs::path temp = scratch().path / ".peer.md.tmp";
  int i = 0;
  for (auto _ : st) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write_all(fd, note.texts[++i % 2]) != 0 || ::fsync(fd) != 0) st.SkipWithError("write failed");
    ::close(fd);
    fs::rename(temp, target);
  }
}

// A burst of 20 saves of one note until graph_index.json is on disk, and how
// many times it was written for them.
void BM_WriteBurstUntilGraphSaved(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  Opened& p = opened(*root_dir);
  const ChangingNote note(p.root);
  wait_for_saver(st);
  const std::uint64_t before = graph_index_writes();
  for (auto _ : st) {
    for (int i = 0; i < 20; ++i) (void)write_file(*p.state, note.key, note.texts[i % 2]);
    wait_for_saver(st);
  }
  st.counters["index_writes_per_burst"] =
      static_cast<double>(graph_index_writes() - before) / static_cast<double>(st.iterations());
  (void)write_file(*p.state, note.key, note.texts[0]);
  wait_for_saver(st);
}

void BM_GetBacklinks(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  Opened& p = opened(*root_dir);
  size_t count = 0;
  const std::string key = key_of_note(p.root, 1000);
  for (auto _ : st) {
    auto r = get_backlinks(*p.state, key);
    count = r.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["backlinks"] = static_cast<double>(count);
}

// A change that rewrites `range(0)` notes (an accepted proposal, a restore)
// reaching a copy of the loaded graph: the refresh of just those paths. Each
// round adds or takes away one line with a link in every note; the notes are
// put back as they were at the end.
void BM_RefreshChangedNotes(benchmark::State& st) {
  VELNA_PROJECT_OR_SKIP(st, 10'000);
  Opened& p = opened(*root_dir);
  GraphIndex graph = get_graph_index(*p.state);
  const int count = static_cast<int>(st.range(0));
  std::vector<std::string> keys;
  std::vector<std::string> originals;
  for (int n = 0; n < count; ++n) {
    keys.push_back(key_of_note(p.root, 1 + n * 3));
    std::ifstream in(p.root / keys.back(), std::ios::binary);
    originals.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  }
  const auto write_all_notes = [&](bool edited) {
    for (int n = 0; n < count; ++n) {
      std::ofstream(p.root / keys[n], std::ios::binary | std::ios::trunc)
          << originals[n] << (edited ? "\nedited, see [[note-7]]\n" : "");
    }
  };
  bool edited = false;
  for (auto _ : st) {
    st.PauseTiming();
    edited = !edited;
    write_all_notes(edited);
    st.ResumeTiming();
    benchmark::DoNotOptimize(refresh_graph_paths(graph, p.root, keys));
  }
  write_all_notes(false);
}

BENCHMARK(BM_RipgrepCountWikiLinks)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildGraphIndexProcess)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RebuildNamesakeGraphIndexProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
// Long enough for the page cache to settle: the first writes of a run cost
// more, and the floor is the least the writes take.
BENCHMARK(BM_RebuildWritesFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RipgrepListBacklinkSources)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetBacklinksProcess)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildGraphIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildNamesakeGraphIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SerializeStoredIndex)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteStoredIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadStoredIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenProject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenProjectThenFirstQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteAndFsyncPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFileReturns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteNamesakeFileReturns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanNamesakeFolderRename)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFileUntilGraphSaved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateExternalTagsReturns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteBurstUntilGraphSaved)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshChangedNotes)
    ->Arg(1)->Arg(8)->Arg(9)->Arg(100)->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GetBacklinks)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velna
