/*
 * Moves the preferences between a JSON file in the user's home and the record in AppState, whose
 * mutex guards the shared value.
 */
#include "state/preferences_store.hpp"

#include "platform/file_read.hpp"
#include "platform/home.hpp"
#include "records/preferences_records.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"

namespace velna {

namespace fs = std::filesystem;

std::optional<fs::path> preferences_path() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".velna" / "preferences.json";
}

// The text is read and parsed before the record is replaced, so a failure leaves the old
// preferences in place.
Status load_preferences(AppState& state) {
  const auto path = preferences_path();
  if (!path) return {};
  if (!path_metadata_ok(*path)) return {};
  auto text = read_utf8_file(*path);
  if (!text) return fail("Failed to read preferences: " + text.error());
  auto prefs = deserialize_preferences(text->bytes);
  if (!prefs) return fail("Failed to parse preferences: " + prefs.error());
  set_locked(state.preferences, std::move(*prefs));
  return {};
}

Status save_preferences_file(AppState& state) {
  auto dir = ensure_user_data_dir();
  if (!dir) return dir.failure();
  const fs::path file = *dir / "preferences.json";
  // Held from serializing through writing, so two saves cannot overtake each other and leave the
  // older text in the file.
  std::lock_guard lock(state.preferences.mutex);
  const std::string text = serialize_preferences_pretty(state.preferences.value);
  return write_with_recovery(file, text, WriteMode::Patient);
}

}  // namespace velna
