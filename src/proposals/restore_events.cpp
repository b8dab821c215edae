// The restore log.
#include "proposals/restore_events.hpp"

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "proposals/checkpoint_store.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/ids.hpp"

namespace velna {
namespace fs = std::filesystem;

std::optional<fs::path> restore_events_path(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return std::nullopt;
  return project_data_dir(*root) / "restore_events.json";
}

Result<std::vector<RestoreEvent>> get_restore_events(AppState& state) {
  const auto path = restore_events_path(state);
  if (!path || !path_metadata_ok(*path)) return std::vector<RestoreEvent>{};
  auto text = read_utf8_file(*path);
  if (!text) return fail(fmt::format("Failed to read restore events: {}", text.error()));
  auto storage = deserialize_restore_events_storage(text->bytes);
  if (!storage) return fail(fmt::format("Failed to parse restore events: {}", storage.error()));
  return std::move(storage->events);
}

Status save_restore_events(AppState& state, const std::vector<RestoreEvent>& events) {
  if (auto dir = ensure_checkpoints_dir(state); !dir) return dir.failure();
  const auto path = restore_events_path(state);
  if (!path) return fail(std::string(kNoRootPathConfigured));
  const std::string text = serialize_restore_events_storage_pretty(RestoreEventsStorage{events});
  if (auto st = write_atomic(*path, text); !st) return fail(fmt::format("Failed to write restore events: {}", st.error()));
  return {};
}

Result<RestoreEvent> log_restore_event(AppState& state, const std::string& checkpoint_id,
                                       const std::vector<std::string>& files_restored) {
  auto checkpoint = get_checkpoint_by_id(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  RestoreEvent event{short_uuid_id(7), utc_now(), checkpoint_id, (*checkpoint)->timestamp, files_restored};
  auto events = get_restore_events(state);
  if (!events) return events.failure();
  events->insert(events->begin(), event);
  if (auto st = save_restore_events(state, *events); !st) return st.failure();
  return event;
}

}  // namespace velna
