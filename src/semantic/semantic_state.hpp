#pragma once
// The status record of the semantic jobs: how a job marks it when it starts
// and settles it when it ends. Each function takes the semantic_status lock
// alone, once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"

namespace velna {

// Sends an event to the page; the payload is compact JSON. May be empty.
using SemanticEmitter = std::function<void(std::string_view event, std::string_view payload_json)>;

enum class SemanticJobKind { FullRebuild, FastLoad, Incremental };

// Takes the start generation, then marks the status as a new job of that
// kind (`paths` is the incremental update's path count). Returns the start
// generation.
std::uint64_t mark_semantic_job_start(AppState& state, SemanticJobKind kind, std::uint64_t paths = 0);

enum class SettleRule { Success, Failure, Discard };

// Counts the job down (never below 0) and applies the rule; a full rebuild
// also clears its flag.
void settle_semantic_job(AppState& state, SemanticJobKind kind, SettleRule rule,
                         std::optional<std::string> message = std::nullopt);

// True while the generation still equals the job's start value.
inline bool semantic_generation_unchanged(const AppState& state, std::uint64_t start) {
  return state.semantic_generation->load() == start;
}

// Why a job should end before its work is done: its project was closed (it
// then places nothing more in the shared state and writes nothing), or the
// process is shutting down (it then saves what it finished, so that the next
// start goes on from there). Checked between files and between chunks.
enum class JobStop { None, ProjectClosed, ShuttingDown };
JobStop semantic_job_stop(const AppState& state, std::uint64_t start_generation);

// Changes the status on behalf of a running job (its progress counts),
// unless the job's project was closed: closing resets the status after it
// moves the generation, and the generation is compared here under the
// status lock, so a job that was left behind never writes into it.
void update_job_status(AppState& state, std::uint64_t start_generation,
                       const std::function<void(SemanticIndexStatus&)>& change);

// Sends an event whose payload is one JSON string.
void emit_path_event(const SemanticEmitter& emit, std::string_view event, std::string_view path);

}  // namespace velna
