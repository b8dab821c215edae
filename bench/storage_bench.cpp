// The storage core under load: replacing and loading a 1 MB store, saving a
// 20 KB note, opening a file beneath the project root, walking a project of
// 10,000 files in 1,000 folders, and making a save's edits in a large note.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoding/utf16_edits.hpp"
#include "platform/project_dir.hpp"
#include "records/json/codec.hpp"
#include "state/atomic_store.hpp"
#include "state/documents.hpp"
#include "state/json_loader.hpp"
#include "state/walkers.hpp"
#include "scratch_dir.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string path;
  std::string content_hash;
  std::uint64_t size = 0;
};
struct Store {
  std::vector<Entry> entries;
};
constexpr auto json_desc(json::Type<Entry>) {
  return json::record<Entry>("Entry", json::field("path", &Entry::path),
                             json::field("content_hash", &Entry::content_hash), json::field("size", &Entry::size));
}
constexpr auto json_desc(json::Type<Store>) {
  return json::record<Store>("Store", json::field("entries", &Store::entries));
}


// About 1 MB of pretty-printed store text.
std::string megabyte_store() {
  Store store;
  for (int i = 0; store.entries.size() < 5800; ++i) {
    store.entries.push_back(Entry{"notes/folder-" + std::to_string(i % 97) + "/document-" + std::to_string(i) + ".md",
                                  std::string(64, "0123456789abcdef"[i % 16]), static_cast<std::uint64_t>(i) * 37});
  }
  return json::to_pretty(store);
}

void BM_WriteAtomic1MB(benchmark::State& state) {
  ScratchDir dir;
  const std::string text = megabyte_store();
  const fs::path file = dir.path / "index.json";
  for (auto _ : state) {
    if (!write_atomic(file, text)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["store_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WriteAtomic1MB)->Unit(benchmark::kMillisecond);

// Saving a 20 KB note as write_file does: a temp file beside it, flushed,
// renamed over the note, and what else durability asks of the save.
void BM_SaveNote20KB(benchmark::State& state) {
  ScratchDir dir;
  fs::create_directories(dir.path / "notes");
  const std::string text(20 * 1024, 'n');
  auto project = open_project_dir(dir.path);
  if (!project) state.SkipWithError("open failed");
  for (auto _ : state) {
    if (!write_document(*project, "notes/note.md", text)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SaveNote20KB)->Unit(benchmark::kMillisecond);

void BM_LoadJsonOrDefault1MB(benchmark::State& state) {
  ScratchDir dir;
  const std::string text = megabyte_store();
  const fs::path file = dir.path / "index.json";
  if (!write_atomic(file, text)) state.SkipWithError("write failed");
  auto project = open_project_dir(dir.path);
  if (!project) state.SkipWithError("open failed");
  for (auto _ : state) {
    auto store = load_json_or_default<Store>(*project, "index.json", "bench store");
    if (!store) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadJsonOrDefault1MB)->Unit(benchmark::kMillisecond);

// Opening a file five folders deep: a plain open of the joined path, beside
// the project folder handle (openat2, then the walk used without it, then a
// path through a link, which the walk resolves).
void BM_OpenFiveDeep(benchmark::State& state) {
  ScratchDir dir;
  const std::string rel = "a/b/c/d/e/note.md";
  fs::create_directories(dir.path / "a/b/c/d/e");
  std::ofstream(dir.path / rel) << "text";
  fs::create_directory_symlink("a", dir.path / "link");
  auto project = open_project_dir(dir.path);
  if (!project) state.SkipWithError("open failed");
  const int how = static_cast<int>(state.range(0));
  use_component_walk_only(how == 2);
  const fs::path joined = dir.path / rel;
  const std::string via = how == 3 ? "link/b/c/d/e/note.md" : rel;
  for (auto _ : state) {
    if (how == 0) {
      const int fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) state.SkipWithError("open failed");
      ::close(fd);
    } else {
      auto opened = open_file(*project, via, Links::Inside);
      if (!opened) state.SkipWithError(opened.error().c_str());
      benchmark::DoNotOptimize(opened);
    }
  }
  use_component_walk_only(false);
  state.SetLabel(how == 0 ? "open(path)" : how == 1 ? "openat2" : how == 2 ? "component walk" : "through a link");
}
BENCHMARK(BM_OpenFiveDeep)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// 100 top folders of 10 sub-folders each (1,000 folders holding files), ten
// files per folder, of mixed kinds.
void make_project(const fs::path& root) {
  const char* names[] = {"a.md", "b.txt", "c.png", "d.pdf", "e.zip", "f.md", "g.csv", "h.exe", "i.markdown", "j.docx"};
  for (int top = 0; top < 100; ++top) {
    for (int sub = 0; sub < 10; ++sub) {
      const fs::path folder = root / ("top" + std::to_string(top)) / ("sub" + std::to_string(sub));
      fs::create_directories(folder);
      for (const char* name : names) std::ofstream(folder / name) << "x";
    }
  }
}

void BM_WalkProjectFiles10k(benchmark::State& state) {
  ScratchDir dir;
  make_project(dir.path);
  size_t found = 0;
  for (auto _ : state) {
    const auto files = walk_project_files(dir.path, dir.path);
    found = files.size();
    benchmark::DoNotOptimize(files.data());
  }
  state.counters["files_kept"] = static_cast<double>(found);
}
BENCHMARK(BM_WalkProjectFiles10k)->Unit(benchmark::kMillisecond);

// The edits of one save made in a 20 MB note (one ASCII run, or Cyrillic
// letters of two bytes), spread evenly: 5,000 is the most the page sends,
// 50,000 the most a save may carry. Beside it, a copy of the note, the least
// any save costs.
void BM_ApplyEdits20MB(benchmark::State& state) {
  const bool cyrillic = state.range(1) != 0;
  // 63 bytes a line: 62 ASCII letters, or 31 Cyrillic ones of two bytes.
  std::string line;
  for (int i = 0; i < 31; ++i) line += cyrillic ? "\xD0\xB6" : "xx";
  line += "\n";
  std::string text;
  text.reserve(20u << 20);
  while (text.size() + line.size() <= (20u << 20)) text += line;
  const std::uint64_t units = text.size() / line.size() * (cyrillic ? 32 : 63);
  const auto count = static_cast<std::uint64_t>(state.range(0));
  std::vector<TextEdit> edits;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = i * (units / std::max<std::uint64_t>(count, 1));
    edits.push_back({at, at, "#"});
  }
  for (auto _ : state) {
    if (count == 0) {
      std::string copy = text;
      benchmark::DoNotOptimize(copy.data());
      continue;
    }
    auto edited = apply_utf16_edits(text, edits);
    if (!edited) state.SkipWithError(edited.error().c_str());
    benchmark::DoNotOptimize(edited);
  }
  state.SetLabel(std::string(cyrillic ? "Cyrillic" : "ASCII") + (count == 0 ? ", a copy" : ""));
}
BENCHMARK(BM_ApplyEdits20MB)
    ->Args({0, 0})
    ->Args({5000, 0})
    ->Args({50'000, 0})
    ->Args({5000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velna
