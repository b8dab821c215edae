#pragma once
// preferences.json in the per-user folder and the in-memory record.
#include <filesystem>
#include <optional>

#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

std::optional<std::filesystem::path> preferences_path();
// Replaces the in-memory record with the stored one; no file changes nothing.
Status load_preferences(AppState& state);
// Writes the in-memory record whole, holding its lock through the write.
Status save_preferences_file(AppState& state);

}  // namespace velna
