// The collaboration loop under load: accepting a proposal that touches 100
// files, checkpointing 1,000 Markdown files (10 MB) beside `tar cf` of the
// same files, and listing pending proposals from a file of 1,000.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "commands/proposal_accept.hpp"
#include "proposals/checkpoint_take.hpp"
#include "proposals/proposal_queries.hpp"
#include "proposals/proposals_file.hpp"
#include "scratch_dir.hpp"
#include "state/app_state.hpp"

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

Proposal hundred_file_edit(const std::string& id) {
  Proposal p;
  p.id = id;
  p.description = "edit 100 files";
  p.timestamp = utc_now();
  for (int f = 0; f < 100; ++f) {
    p.changes.push_back(FileChange{fmt::format("notes/n{}.md", f), std::nullopt, FileOperation::Edit, "edit",
                                   paragraph_text(f + 1000, 4096), std::nullopt, {}});
  }
  return p;
}

void BM_AcceptProposal100Files(benchmark::State& st) {
  ScratchDir dir;
  for (int f = 0; f < 100; ++f) write(dir.path / fmt::format("notes/n{}.md", f), paragraph_text(f, 4096));
  auto state = open_project(dir.path);
  int round = 0;
  for (auto _ : st) {
    st.PauseTiming();
    const std::string id = fmt::format("p{}", round++);
    (void)update_proposals(*state, [&](ProposalsState& set) -> Result<ProposalsChange> {
      set.proposals.clear();
      set.proposals[id] = hundred_file_edit(id);
      return ProposalsChange::Save;
    });
    st.ResumeTiming();
    if (auto r = accept_proposal(*state, id); !r) st.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_AcceptProposal100Files)->Unit(benchmark::kMillisecond);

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
