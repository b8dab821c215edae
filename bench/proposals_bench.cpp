// The collaboration loop under load: accepting a proposal that touches 100
// files beside `cp` and `sync` of the same files and beside the bare file
// work of its stored files, accepting a one-file proposal in projects with
// and without history (1,000 versioned files, 200 notes with long
// histories, and a vault of 6,000 notes), checkpointing 1,000 Markdown files
// (10 MB) beside `tar cf` of the same files, and listing pending proposals
// from a file of 1,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "commands/proposal_accept.hpp"
#include "floor_files.hpp"
#include "platform/flush_group.hpp"
#include "proposals/checkpoint_take.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "scratch_dir.hpp"
#include "state/app_state.hpp"
#include "versions/version_recording.hpp"

namespace velna {
namespace {

namespace fs = std::filesystem;


void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string paragraph_text(int i, size_t size) {
  std::string text = fmt::format("# Note {}\n\n", i);
  while (text.size() < size) text += "A line of notes about the plan, with a [[link]] and some words.\n";
  text.resize(size);
  return text;
}

std::unique_ptr<AppState> open_project(const fs::path& root) {
  auto state = new_app_state();
  set_locked(state->root_path, std::optional<std::string>(root.string()));
  with_lock(state->preferences, [](Preferences& p) { p.checkpoint_pruning.enabled = false; });
  return state;
}

// Every file's new text is numbered by `edition`.
Proposal hundred_file_edit(const std::string& id, int edition = 1) {
  Proposal p;
  p.id = id;
  p.description = "edit 100 files";
  p.timestamp = utc_now();
  for (int f = 0; f < 100; ++f) {
    p.changes.push_back(FileChange{fmt::format("notes/n{}.md", f), std::nullopt, FileOperation::Edit, "edit",
                                   paragraph_text(f + 1000 * edition, 4096), std::nullopt, {}});
  }
  return p;
}

// Argument 1: every accept brings new texts (new blobs, every note parsed
// and its links resolved again); 0: after the first accept the texts are the
// ones the files already hold.
void BM_AcceptProposal100Files(benchmark::State& st) {
  ScratchDir dir;
  for (int f = 0; f < 100; ++f) write(dir.path / fmt::format("notes/n{}.md", f), paragraph_text(f, 4096));
  auto state = open_project(dir.path);
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string id = fmt::format("p{}", round++);
    const int edition = st.range(0) == 1 ? round : 1;
    (void)update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      set.proposals.clear();
      set.proposals[id] = hundred_file_edit(id, edition);
      return ProposalsChange::Save;
    });
    st.ResumeTiming();
    if (auto r = accept_proposal(*state, id); !r) st.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_AcceptProposal100Files)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Deciding a 100-edit proposal file by file: argument 1 accepts one change
// of it alone (the cost of a per-file accept beside the whole one above);
// 10 accepts the whole proposal in ten steps of ten changes.
void BM_AcceptChosenChangesOf100(benchmark::State& st) {
  ScratchDir dir;
  for (int f = 0; f < 100; ++f) write(dir.path / fmt::format("notes/n{}.md", f), paragraph_text(f, 4096));
  auto state = open_project(dir.path);
  const int per_step = static_cast<int>(st.range(0));
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string id = fmt::format("p{}", round++);
    (void)update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      set.proposals.clear();
      set.proposals[id] = hundred_file_edit(id, round);
      return ProposalsChange::Save;
    });
    st.ResumeTiming();
    for (int from = 0; from < (per_step == 1 ? 1 : 100); from += per_step) {
      std::vector<std::uint64_t> chosen;
      for (int i = from; i < from + per_step; ++i) chosen.push_back(static_cast<std::uint64_t>(i));
      if (auto r = accept_proposal(*state, id, chosen); !r) st.SkipWithError(r.error().c_str());
    }
  }
}
BENCHMARK(BM_AcceptChosenChangesOf100)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The peer of the 100-file accept: the same new contents copied over the
// files with `cp`, then made durable with `sync` of each file.
void BM_CopyAndSync100Files(benchmark::State& st) {
  ScratchDir dir;
  const Proposal p = hundred_file_edit("peer");
  std::string files;
  for (const auto& c : p.changes) {
    write(dir.path / "new" / c.file_path, *c.new_content);
    write(dir.path / "project" / c.file_path, "old");
    files += " '" + c.file_path + "'";
  }
  const std::string command =
      fmt::format("cd '{}' && cp -r new/notes project/ && cd project && sync{}", dir.path.string(), files);
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) st.SkipWithError("cp or sync failed");
  }
}
BENCHMARK(BM_CopyAndSync100Files)->Unit(benchmark::kMillisecond);

// The floor of the 100-edit accept of new texts: the files it leaves on disk
// for each edit, written and flushed on 8 threads with none of the program's
// code. The document through a flushed temp renamed over it, a new blob of
// its text, and the file's version index through a flushed temp: three
// flushes an edit, where `cp` + `sync` makes one.
void BM_AcceptFilesFloor100Edits(benchmark::State& st) {
  using floor_files::How;
  ScratchDir dir;
  const std::string index(600, 'i');
  fs::create_directories(dir.path / "notes");
  fs::create_directories(dir.path / "content");
  for (int f = 0; f < 100; ++f) fs::create_directories(dir.path / fmt::format("versions/n{}", f));
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const Proposal p = hundred_file_edit("floor", ++round);
    std::vector<floor_files::DurableFile> files;
    for (int f = 0; f < 100; ++f) {
      const std::string& text = *p.changes[f].new_content;
      files.push_back({dir.path / p.changes[f].file_path, text});
      files.push_back({dir.path / fmt::format("content/{}-{}.md", round, f), text, How::Create});
      files.push_back({dir.path / fmt::format("versions/n{}/index.json", f), index});
    }
    st.ResumeTiming();
    if (!floor_files::write_all_durably(files)) st.SkipWithError("write failed");
  }
}
BENCHMARK(BM_AcceptFilesFloor100Edits)->Unit(benchmark::kMillisecond);

// A project of `notes` notes, each with 3 versions that thinning keeps (an
// hour, two days and ten days old: pruning has nothing to take), written
// without flushing since only the accept is measured.
void make_history_project(const fs::path& root, int notes, int versions_each) {
  FlushGroup unflushed;
  std::vector<NewVersion> batch;
  for (int f = 0; f < notes; ++f) {
    const std::string path = fmt::format("vault/d{}/note{}.md", f % 50, f);
    write(root / path, paragraph_text(f, 2048));
    for (int v = 0; v < versions_each; ++v) {
      batch.push_back(NewVersion{path, fmt::format("{:07x}", v), std::nullopt, paragraph_text(f * 10 + v, 2048),
                                 VersionTrigger::SessionEnd, std::nullopt, std::nullopt});
    }
  }
  // Oldest first, so that the newest ends at the front of each index.
  const DateTime now = utc_now();
  const std::int64_t ages[] = {10 * 86'400, 2 * 86'400, 3'600};
  size_t next = 0;
  VersionClock clock{[&] { return DateTime{now.seconds - ages[next++ % 3], 0}; }};
  std::vector<NewVersion> one_file;
  for (size_t i = 0; i < batch.size(); i += versions_each) {
    next = 0;
    one_file.assign(batch.begin() + i, batch.begin() + i + versions_each);
    (void)record_versions(root, one_file, VersionSourceHuman{"local-user", "User"}, &unflushed, clock);
  }
}

Proposal one_file_edit(const std::string& id, const std::string& path, int round) {
  Proposal p;
  p.id = id;
  p.description = "edit one file";
  p.timestamp = utc_now();
  p.changes.push_back(FileChange{path, std::nullopt, FileOperation::Edit, "edit", paragraph_text(round, 2048),
                                 std::nullopt, {}});
  return p;
}

// Accepting a one-file proposal in a project of `notes` notes with
// `versions_each` versions each (0: no history at all).
void accept_one_file(benchmark::State& st, int notes, int versions_each) {
  ScratchDir dir;
  if (versions_each > 0) {
    make_history_project(dir.path, notes, versions_each);
  } else {
    for (int f = 0; f < notes; ++f) write(dir.path / fmt::format("vault/d{}/note{}.md", f % 50, f), paragraph_text(f, 2048));
  }
  auto state = open_project(dir.path);
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string id = fmt::format("p{}", round);
    (void)update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      set.proposals.clear();
      set.proposals[id] = one_file_edit(id, fmt::format("vault/d{}/note{}.md", round % 50, round), round);
      return ProposalsChange::Save;
    });
    ++round;
    st.ResumeTiming();
    if (auto r = accept_proposal(*state, id); !r) st.SkipWithError(r.error().c_str());
  }
}

void BM_AcceptOneFileNoHistory(benchmark::State& st) { accept_one_file(st, 1000, 0); }
BENCHMARK(BM_AcceptOneFileNoHistory)->Unit(benchmark::kMillisecond);

void BM_AcceptOneFile1000VersionedFiles(benchmark::State& st) { accept_one_file(st, 1000, 3); }
BENCHMARK(BM_AcceptOneFile1000VersionedFiles)->Unit(benchmark::kMillisecond);

// 200 notes of 50 versions each (about 18 each once thinned): few version
// folders, long histories.
void BM_AcceptOneFile200NotesLongHistories(benchmark::State& st) { accept_one_file(st, 200, 50); }
BENCHMARK(BM_AcceptOneFile200NotesLongHistories)->Unit(benchmark::kMillisecond);

void BM_AcceptOneFileVault6000Notes(benchmark::State& st) { accept_one_file(st, 6000, 3); }
BENCHMARK(BM_AcceptOneFileVault6000Notes)->Unit(benchmark::kMillisecond);

// The vault's peer: the same accept among the same 6,000 notes, no history.
void BM_AcceptOneFileVault6000NotesNoHistory(benchmark::State& st) { accept_one_file(st, 6000, 0); }
BENCHMARK(BM_AcceptOneFileVault6000NotesNoHistory)->Unit(benchmark::kMillisecond);

// 1,000 files of 10 KB in 20 folders.
struct CheckpointProject {
  ScratchDir dir;
  CheckpointProject() {
    for (int f = 0; f < 1000; ++f) write(dir.path / fmt::format("d{}/note{}.md", f % 20, f), paragraph_text(f, 10 * 1024));
  }
};
CheckpointProject& checkpoint_project() {
  static CheckpointProject project;
  return project;
}

void BM_CreateCheckpoint1000Files(benchmark::State& st) {
  auto& project = checkpoint_project();
  auto state = open_project(project.dir.path);
  for (auto _ : st) {
    auto c = create_checkpoint(*state, "manual", std::nullopt);
    if (!c) st.SkipWithError(c.error().c_str());
    st.PauseTiming();
    fs::remove_all(project.dir.path / ".velna.nosync");
    st.ResumeTiming();
  }
}
BENCHMARK(BM_CreateCheckpoint1000Files)->Unit(benchmark::kMillisecond);

// The same files through `tar cf`, for comparison.
void BM_TarSameFiles(benchmark::State& st) {
  auto& project = checkpoint_project();
  const fs::path out = fs::temp_directory_path() / fmt::format("velna-bench-{}.tar", ::getpid());
  const std::string command =
      fmt::format("tar cf '{}' -C '{}' --exclude=.velna.nosync .", out.string(), project.dir.path.string());
  for (auto _ : st) {
    if (std::system(command.c_str()) != 0) st.SkipWithError("tar failed");
  }
  fs::remove(out);
}
BENCHMARK(BM_TarSameFiles)->Unit(benchmark::kMillisecond);

void BM_GetPendingProposals1000(benchmark::State& st) {
  ScratchDir dir;
  auto state = open_project(dir.path);
  (void)update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
    for (int i = 0; i < 1000; ++i) {
      Proposal p;
      p.id = fmt::format("prop{:04}", i);
      p.description = "a proposal";
      p.timestamp = DateTime{1'700'000'000 + i * 37 % 1000, 0};
      p.status = i % 3 == 0 ? ProposalStatus::Accepted : ProposalStatus::Pending;
      p.changes.push_back(FileChange{fmt::format("n{}.md", i), std::nullopt, FileOperation::Edit, "e",
                                     paragraph_text(i, 1024), paragraph_text(i + 1, 1024), {}});
      set.proposals[p.id] = std::move(p);
    }
    return ProposalsChange::Save;
  });
  for (auto _ : st) {
    auto list = get_pending_proposals(*state);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_GetPendingProposals1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velna
