// The version store under load: recording 1,000 versions of one 20 KB file
// and thinning them, the working changes of a project of 10,000 Markdown
// files of which 1,000 have history, one save of a 20 KB note (the
// document written, then its version) beside a plain write and flush of the
// same bytes and beside the bare file work of the save's stored files, the
// activity read that follows a save, and recording into and renaming in a
// feed of years. Counters report the content store's disk use against the
// summed size of the recorded texts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/project_file_bodies.hpp"
#include "commands/version_bodies.hpp"
#include "floor_files.hpp"
#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "records/settings_records.hpp"
#include "state/app_state.hpp"
#include "versions/activity_feed.hpp"
#include "versions/content_hash.hpp"
#include "versions/content_store.hpp"
#include "versions/version_index.hpp"
#include "versions/version_pruning.hpp"
#include "versions/version_recording.hpp"
#include "versions/working_changes.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;

constexpr int kVersions = 1'000;
constexpr size_t kFileBytes = 20'000;
constexpr int kDistinctTexts = 250;  // the file goes back to earlier texts: blobs are shared

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("velna-versions-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string text_number(int n) {
  std::string text = "# Version text " + std::to_string(n) + "\n\n";
  while (text.size() < kFileBytes) text += "A line of prose in the document, revision " + std::to_string(n) + ".\n";
  text.resize(kFileBytes);
  return text;
}

// One version an hour over the last 1,000 hours, oldest first.
void record_history(const fs::path& root, std::uint64_t& summed_bytes) {
  const DateTime start{utc_now().seconds - 3'600 * kVersions, 0};
  for (int i = 0; i < kVersions; ++i) {
    const std::string text = text_number(i % kDistinctTexts);
    summed_bytes += text.size();
    const DateTime when{start.seconds + 3'600 * i, 0};
    (void)create_version(root, "notes/a.md", text, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                         std::nullopt, VersionClock{[when] { return when; }});
  }
}

void BM_RecordThousandVersions(benchmark::State& state) {
  std::uint64_t summed = 0, stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fresh_dir("record");
    summed = 0;
    state.ResumeTiming();
    record_history(root, summed);
    state.PauseTiming();
    stored = *content_store_size(root);
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["texts_bytes"] = static_cast<double>(summed);
  state.counters["store_bytes"] = static_cast<double>(stored);
}
BENCHMARK(BM_RecordThousandVersions)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ThinThousandVersions(benchmark::State& state) {
  std::uint64_t deleted = 0, summed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = fresh_dir("thin");
    record_history(root, summed);
    state.ResumeTiming();
    auto result = prune_all_versions(root, VersionPruningSettings{});
    state.PauseTiming();
    deleted = result ? result->versions_deleted : 0;
    fs::remove_all(root);
    state.ResumeTiming();
  }
  state.counters["versions_deleted"] = static_cast<double>(deleted);
}
BENCHMARK(BM_ThinThousandVersions)->Unit(benchmark::kMillisecond)->Iterations(3);

// 10,000 Markdown files of 2 KB in 100 folders; every tenth has history,
// half of those changed since.
struct Project {
  fs::path root = fresh_dir("changes");
  std::unique_ptr<AppState> state = new_app_state();
  Project() {
    for (int f = 0; f < 100; ++f) {
      fs::create_directories(root / ("folder-" + std::to_string(f)));
      for (int i = 0; i < 100; ++i) {
        const std::string rel = "folder-" + std::to_string(f) + "/note-" + std::to_string(i) + ".md";
        std::string text = "# " + rel + "\n" + std::string(2'000, 'x') + "\n";
        std::ofstream(root / rel, std::ios::binary) << text;
        if (i % 10 == 0) {
          if (i % 20 == 0) text += "changed";
          (void)create_version(root, rel, text, local_user_source(), VersionTrigger::DirectEdit, std::nullopt,
                               std::nullopt);
        }
      }
    }
    set_locked(state->root_path, std::optional<std::string>(root.string()));
  }
  ~Project() { fs::remove_all(root); }
};

void BM_WorkingChanges(benchmark::State& state) {
  static Project project;
  size_t modified = 0;
  for (auto _ : state) {
    auto changes = get_working_changes(*project.state);
    modified = changes ? changes->files_modified.size() : 0;
    benchmark::DoNotOptimize(modified);
  }
  state.counters["files_modified"] = static_cast<double>(modified);
}
BENCHMARK(BM_WorkingChanges)->Unit(benchmark::kMillisecond);

// A project used for months: an activity feed of 10,000 events (about 200
// days of 50 saves) over 500 notes, and the saved note's own index of 200
// versions.
constexpr int kFeedEvents = 10'000;
constexpr int kNoteVersions = 200;

void seed_history(const fs::path& root, const std::string& note) {
  const std::int64_t start = utc_now().seconds - 3'600 * 24 * 200;
  ActivityFeed feed;
  for (int i = kFeedEvents - 1; i >= 0; --i) {
    const std::string file = i % 50 == 0 ? note : "notes/note-" + std::to_string(i % 500) + ".md";
    feed.events.push_back(new_activity_event(ActivityType::VersionCreated, file, generate_version_id(),
                                             std::nullopt, local_user_source(), "Version saved",
                                             VersionClock{[=] { return DateTime{start + 1'700 * i, 0}; }}));
  }
  (void)save_activity_feed(root, feed);
  FileVersionIndex index;
  for (int i = kNoteVersions - 1; i >= 0; --i) {
    FileVersion v;
    v.version_id = generate_version_id();
    v.file_path = note;
    v.source = local_user_source();
    v.content_hash = compute_content_hash(std::to_string(i));
    v.timestamp = DateTime{start + 86'000 * i, 0};
    v.description = "Version saved";
    if (!index.versions.empty()) index.versions.back().parent_version = v.version_id;
    index.versions.push_back(std::move(v));
  }
  (void)save_version_index(root, note, index);
}

// A save as the editor makes it: write_file, then the version of what it
// wrote; every save a new text, so every save stores a new blob. Argument 1:
// the project has a history of months; 0: a new project.
void BM_SaveNote20KB(benchmark::State& state) {
  const fs::path root = fresh_dir("save");
  fs::create_directories(root / "notes");
  if (state.range(0) == 1) seed_history(root, "notes/note.md");
  auto app = new_app_state();
  set_locked(app->root_path, std::optional<std::string>(root.string()));
  int n = 0;
  double write_ms = 0, version_ms = 0;
  for (auto _ : state) {
    const std::string text = text_number(++n);
    const auto t0 = std::chrono::steady_clock::now();
    if (auto st = write_file(*app, "notes/note.md", text); !st) {
      fs::create_directories(root / "notes");
      if (st = write_file(*app, "notes/note.md", text); !st) state.SkipWithError(st.error().c_str());
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto version = create_file_version(*app, "notes/note.md", "direct_edit", std::nullopt);
    if (!version) state.SkipWithError(version.error().c_str());
    const auto t2 = std::chrono::steady_clock::now();
    write_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    version_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["write_ms"] = write_ms / static_cast<double>(state.iterations());
  state.counters["version_ms"] = version_ms / static_cast<double>(state.iterations());
  app.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_SaveNote20KB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The history panel after a save in a project used for months: a 20 KB
// note saved with its version, then the newest 1,000 events of the feed (of
// 10,000 events) read, as the panel asks after every save.
void BM_SaveThenReadActivity(benchmark::State& state) {
  const fs::path root = fresh_dir("feed");
  fs::create_directories(root / "notes");
  seed_history(root, "notes/note.md");
  auto app = new_app_state();
  set_locked(app->root_path, std::optional<std::string>(root.string()));
  int n = 0;
  size_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = text_number(++n);
    if (auto st = write_file(*app, "notes/note.md", text); !st) state.SkipWithError(st.error().c_str());
    if (auto v = create_file_version(*app, "notes/note.md", "direct_edit", std::nullopt); !v) {
      state.SkipWithError(v.error().c_str());
    }
    state.ResumeTiming();
    auto feed = get_activity_feed(*app, 1'000);
    events = feed ? feed->size() : 0;
  }
  state.counters["events"] = static_cast<double>(events);
  app.reset();
  fs::remove_all(root);
}
BENCHMARK(BM_SaveThenReadActivity)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// Recording versions in a project used for years: a feed of 60,000 events
// (about 22 MB). New events go to the recent file, which is folded into the
// feed once it has grown past its bound, about every 250th event. The first
// fold in a process loads and writes the feed whole ("first_fold_ms"); a
// later one keeps what it wrote ("later_fold_ms", the slowest of them).
// Then a rename of a note no event names ("rename_unnamed_ms"), and of the
// note, whose events the feed rewrites ("rename_ms").
void BM_RecordIntoLongFeed(benchmark::State& state) {
  const fs::path root = fresh_dir("long-feed");
  {
    const std::int64_t start = utc_now().seconds - 3'600 * 24 * 1'000;
    ActivityFeed feed;
    for (int i = 59'999; i >= 0; --i) {
      feed.events.push_back(new_activity_event(ActivityType::VersionCreated,
                                               "notes/note-" + std::to_string(i % 2'000) + ".md", generate_version_id(),
                                               std::nullopt, local_user_source(), "Version saved",
                                               VersionClock{[=] { return DateTime{start + 1'400 * i, 0}; }}));
    }
    (void)save_activity_feed(root, feed);
  }
  std::vector<double> folds;
  for (auto _ : state) {
    const auto recent = fs::path(activity_feed_path(root)).replace_filename(kRecentActivityFileName);
    const bool folding = fs::exists(recent) && fs::file_size(recent) >= kFoldRecentBytes;
    const auto began = std::chrono::steady_clock::now();
    if (auto st = record_version_created(root, "notes/note.md", generate_version_id(), local_user_source(),
                                         "Version saved");
        !st) {
      state.SkipWithError(st.error().c_str());
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (folding) folds.push_back(ms);
  }
  const auto unnamed = std::chrono::steady_clock::now();
  if (auto moved = rename_activity_path(root, "notes/other.md", "notes/moved.md"); !moved || *moved != 0) {
    state.SkipWithError("rename failed");
  }
  state.counters["rename_unnamed_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - unnamed).count();
  const auto began = std::chrono::steady_clock::now();
  if (auto moved = rename_activity_path(root, "notes/note.md", "notes/renamed.md"); !moved || *moved == 0) {
    state.SkipWithError("rename failed");
  }
  state.counters["rename_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  state.counters["folds"] = static_cast<double>(folds.size());
  if (!folds.empty()) state.counters["first_fold_ms"] = folds.front();
  if (folds.size() > 1) state.counters["later_fold_ms"] = *std::max_element(folds.begin() + 1, folds.end());
  fs::remove_all(root);
}
BENCHMARK(BM_RecordIntoLongFeed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1'000);

// The peer: the same bytes written over a file and flushed to disk.
void BM_WriteAndFsync20KB(benchmark::State& state) {
  const fs::path root = fresh_dir("fsync");
  const fs::path file = root / "note.md";
  int n = 0;
  for (auto _ : state) {
    const std::string text = text_number(++n);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid() || write_all(fd.fd, text) != 0 || ::fsync(fd.fd) != 0) state.SkipWithError("write failed");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_WriteAndFsync20KB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The floor of the same save: the files it leaves on disk, written and
// flushed with none of the program's code. First the document, through a
// flushed temp renamed over it (write_file answers after that); then the
// version: a new blob of the same bytes, the file's index through a flushed
// temp, and an event added to the recent activity.
void BM_SaveFilesFloor20KB(benchmark::State& state) {
  using floor_files::How;
  const fs::path root = fresh_dir("save-floor");
  fs::create_directories(root / "content");
  const std::string index(600, 'i'), event(350, 'e');
  int n = 0;
  for (auto _ : state) {
    const std::string text = text_number(++n);
    const fs::path blob = root / "content" / (std::to_string(n) + ".md");
    const std::vector<floor_files::DurableFile> version = {
        {blob, text, How::Create}, {root / "index.json", index}, {root / "recent.jsonl", event, How::Append}};
    if (!floor_files::write_all_durably({{root / "note.md", text}}, 1) || !floor_files::write_all_durably(version, 1)) {
      state.SkipWithError("write failed");
    }
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SaveFilesFloor20KB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace velna
