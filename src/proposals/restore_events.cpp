// The restore log.
#include "proposals/restore_events.hpp"

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "state/json_loader.hpp"
#include "proposals/checkpoint_store.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "support/ids.hpp"
#include "versions/folder_flush.hpp"

namespace velna {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRestoreEventsRel = ".velna.nosync/restore_events.json";

}  // namespace

// Reads the log without taking its lock, so a caller that means to write the list back must
// already hold the lock, as log_restore_event does.
Result<std::vector<RestoreEvent>> get_restore_events(AppState& state) {
  const auto dir = open_current_project(state);
  // An absent log is an empty history, not a failure, which lets the very first event be logged.
  if (!dir || !store_file_exists(*dir, kRestoreEventsRel)) return std::vector<RestoreEvent>{};
  auto text = read_whole(*dir, kRestoreEventsRel, Links::None);
  if (!text) return fail(fmt::format("Failed to read restore events: {}", text.error()));
  // Checked before the parse, so bad bytes are reported as a read failure and not as a parse
  // failure.
  if (!is_valid_utf8(*text)) return fail("Failed to read restore events: stream did not contain valid UTF-8");
  auto storage = deserialize_restore_events_storage(*text);
  if (!storage) return fail(fmt::format("Failed to parse restore events: {}", storage.error()));
  return std::move(storage->events);
}

// Replaces the whole file with the given list, so an event missing from the list is gone from the
// log. It takes no lock itself.
Status save_restore_events(AppState& state, const std::vector<RestoreEvent>& events) {
  auto dir = ensure_checkpoints_dir(state);
  if (!dir) return dir.failure();
  const std::string text = serialize_restore_events_storage_pretty(RestoreEventsStorage{events});
  if (auto st = write_atomic(*dir, kRestoreEventsRel, text); !st) {
    return fail(fmt::format("Failed to write restore events: {}", st.error()));
  }
  // Its new name, before the answer.
  if (auto flushed = flush_project_folders(*dir, {std::string(kCheckpointsRel)}); !flushed) {
    return fail(fmt::format("Failed to write restore events: {}", flushed.error()));
  }
  return {};
}

Result<RestoreEvent> log_restore_event(AppState& state, const std::string& checkpoint_id,
                                       const std::vector<std::string>& files_restored) {
  // Looked up before the folder is ensured and the lock taken. A failed lookup and a lookup that
  // finds nothing are separate outcomes, hence the two checks.
  auto checkpoint = get_checkpoint_by_id(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  // The checkpoint's own time is copied into the event, so reading the log needs no checkpoint
  // lookup.
  RestoreEvent event{short_uuid_id(7), utc_now(), checkpoint_id, (*checkpoint)->timestamp, files_restored};
  // The log's lock from its load to its save, so another process's event
  // is never lost.
  auto dir = ensure_checkpoints_dir(state);
  if (!dir) return dir.failure();
  auto lock = acquire_file_lock(*dir, kRestoreEventsRel);
  if (!lock) return lock.failure();
  // A log that cannot be read or parsed ends the call here; going on would overwrite it with a
  // list holding just the new event.
  auto events = get_restore_events(state);
  if (!events) return events.failure();
  // Front insertion keeps the newest first: C added to [B, A] gives [C, B, A].
  events->insert(events->begin(), event);
  if (auto st = save_restore_events(state, *events); !st) return st.failure();
  return event;
}

}  // namespace velna
