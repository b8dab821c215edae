// Start marking and settling of the semantic status record.
#include "semantic/semantic_state.hpp"

#include "records/json/codec.hpp"

namespace velna {

std::uint64_t mark_semantic_job_start(AppState& state, SemanticJobKind kind, std::uint64_t paths) {
  const std::uint64_t generation = state.semantic_generation->load();
  with_lock(*state.semantic_status, [&](SemanticIndexStatus& s) {
    const bool first = s.active_jobs == 0;
    s.status = SemanticIndexState::Indexing;
    switch (kind) {
      case SemanticJobKind::FullRebuild:
        s.full_rebuild_running = true;
        [[fallthrough]];
      case SemanticJobKind::FastLoad:
        s.progress_current = 0;
        s.progress_total = 0;
        s.error.reset();
        break;
      case SemanticJobKind::Incremental:
        if (first) {
          s.progress_current = 0;
          s.progress_total = paths;
        } else {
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
    s.active_jobs = before > 0 ? before - 1 : 0;
    if (kind == SemanticJobKind::FullRebuild) s.full_rebuild_running = false;
    switch (rule) {
      case SettleRule::Success:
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

void emit_path_event(const SemanticEmitter& emit, std::string_view event, std::string_view path) {
  if (emit) emit(event, json::to_compact(std::string(path)));
}

}  // namespace velna
