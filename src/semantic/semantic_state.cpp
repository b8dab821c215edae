// Start marking and settling of the semantic status record.
#include "semantic/semantic_state.hpp"

#include "records/json/codec.hpp"
#include "support/background.hpp"

namespace velna {

std::uint64_t mark_semantic_job_start(AppState& state, SemanticJobKind kind, std::uint64_t paths) {
  // The generation is read before the status is touched. If the project closes in between, the job
  // holds the old value, and semantic_job_stop and update_job_status then treat it as left behind.
  const std::uint64_t generation = state.semantic_generation->load();
  with_lock(*state.semantic_status, [&](SemanticIndexStatus& s) {
    const bool first = s.active_jobs == 0;
    s.status = SemanticIndexState::Indexing;
    switch (kind) {
      case SemanticJobKind::FullRebuild:
        s.full_rebuild_running = true;
        [[fallthrough]];
      case SemanticJobKind::FastLoad:
        // A full rebuild or fast load restarts the shared counts even while other jobs run.
        s.progress_current = 0;
        s.progress_total = 0;
        s.error.reset();
        break;
      case SemanticJobKind::Incremental:
        if (first) {
          s.progress_current = 0;
          s.progress_total = paths;
        } else {
          // Overlapping incremental jobs share one pair of counts: 5 paths, then 3 more while the
          // first job runs, give a total of 8, and the current count is kept.
          s.progress_total += paths;
        }
        break;
    }
    s.active_jobs += 1;
  });
  return generation;
}

void settle_semantic_job(AppState& state, SemanticJobKind kind, SettleRule rule, std::optional<std::string> message) {
  with_lock(*state.semantic_status, [&](SemanticIndexStatus& s) {
    const std::uint64_t before = s.active_jobs;
    // The count is unsigned, so 0 - 1 would wrap to a huge number and no later success would reach
    // Idle.
    s.active_jobs = before > 0 ? before - 1 : 0;
    if (kind == SemanticJobKind::FullRebuild) s.full_rebuild_running = false;
    switch (rule) {
      case SettleRule::Success:
        // With two jobs active the first success leaves the status alone; the last one sets Idle.
        if (before <= 1) s.status = SemanticIndexState::Idle;
        s.error.reset();
        break;
      case SettleRule::Failure:
        s.status = SemanticIndexState::Error;
        s.error = std::move(message);
        break;
      case SettleRule::Discard:
        break;
    }
  });
}

void update_job_status(AppState& state, std::uint64_t start_generation,
                       const std::function<void(SemanticIndexStatus&)>& change) {
  std::lock_guard lock(state.semantic_status->mutex);
  // The callback runs with the lock held, so it must not call mark_semantic_job_start or
  // settle_semantic_job, which take the same lock.
  if (semantic_generation_unchanged(state, start_generation)) change(state.semantic_status->value);
}

JobStop semantic_job_stop(const AppState& state, std::uint64_t start_generation) {
  // Closing is tested first, so a job that meets both a close and a shutdown saves nothing.
  if (!semantic_generation_unchanged(state, start_generation)) return JobStop::ProjectClosed;
  if (background().stop_requested()) return JobStop::ShuttingDown;
  return JobStop::None;
}

void emit_path_event(const SemanticEmitter& emit, std::string_view event, std::string_view path) {
  // Calling an empty std::function throws, hence the test.
  if (emit) emit(event, json::to_compact(std::string(path)));
}

}  // namespace velna
