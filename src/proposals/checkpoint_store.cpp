/*
 * Loads and saves the checkpoint index and reads single checkpoint files, opening the project
 * folder anew for each operation. Reading takes a missing file as nothing stored, while saving and
 * locking create the folders first. A change of the index must lock, load, edit and save in that
 * order, because a save replaces the whole file and would drop an entry another process had added
 * in between. The baseline is only an id in the index, so finding its texts takes a second read.
 */
#include "proposals/checkpoint_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"
#include "state/json_loader.hpp"

namespace velna {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCheckpointIndexRel = ".velna.nosync/checkpoints/index.json";

}  // namespace

Result<ProjectDir> ensure_checkpoints_dir(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathConfigured));
  auto dir = open_project_for_store(*root);
  if (!dir) return dir.failure();
  if (auto data = ensure_project_data_dir(*dir); !data) return data.failure();
  if (auto made = make_folders(*dir, kCheckpointsRel, Links::None); !made) {
    return fail(fmt::format("Failed to create checkpoints directory: {}", made.error()));
  }
  return std::move(*dir);
}

Result<FileLockGuard> lock_checkpoint_index(AppState& state) {
  auto dir = ensure_checkpoints_dir(state);
  if (!dir) return dir.failure();
  // Locks under the index's own path, so every caller of this function meets at the same lock.
  return acquire_file_lock(*dir, kCheckpointIndexRel);
}

Result<CheckpointIndex> load_checkpoint_index(AppState& state) {
  const auto dir = open_current_project(state);
  // Only absence gives the empty index. Damage must stay an error, or a caller could add one entry
  // to an empty list and save it over the rest.
  if (!dir || !store_file_exists(*dir, kCheckpointIndexRel)) return CheckpointIndex{};
  auto text = read_whole(*dir, kCheckpointIndexRel, Links::None);
  if (!text) return fail(fmt::format("Failed to read checkpoint index: {}", text.error()));
  if (!is_valid_utf8(*text)) return fail("Failed to read checkpoint index: stream did not contain valid UTF-8");
  auto index = deserialize_checkpoint_index(*text);
  if (!index) return fail(fmt::format("Failed to parse checkpoint index: {}", index.error()));
  return std::move(*index);
}

// Takes no lock itself; the caller holds the one from lock_checkpoint_index.
Status save_checkpoint_index(AppState& state, const CheckpointIndex& index) {
  auto dir = ensure_checkpoints_dir(state);
  if (!dir) return dir.failure();
  if (auto st = write_atomic(*dir, kCheckpointIndexRel, serialize_checkpoint_index_pretty(index)); !st) {
    return fail(fmt::format("Failed to write checkpoint index: {}", st.error()));
  }
  return {};
}

// The id becomes part of a file path, so an id such as "../x" must fail here. Empty needs its own
// test because all_of is true for an empty range.
bool is_usable_checkpoint_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Does not check the id; that is up to the caller.
std::string checkpoint_file_rel(const std::string& id) { return fmt::format("{}/{}.json", kCheckpointsRel, id); }

Result<std::optional<CheckpointData>> get_checkpoint_by_id(AppState& state, const std::string& id) {
  // Comes before the id check, so without a root even an unusable id gives the error and not none.
  if (!root_path_copy(state)) return fail(std::string(kNoRootPathConfigured));
  if (!is_usable_checkpoint_id(id)) return std::optional<CheckpointData>{};
  const auto dir = open_current_project(state);
  const std::string file = checkpoint_file_rel(id);
  if (!dir || !store_file_exists(*dir, file)) return std::optional<CheckpointData>{};
  auto text = read_whole(*dir, file, Links::None);
  if (!text) return fail(fmt::format("Failed to read checkpoint: {}", text.error()));
  if (!is_valid_utf8(*text)) return fail("Failed to read checkpoint: stream did not contain valid UTF-8");
  auto data = deserialize_checkpoint_data(*text);
  if (!data) return fail(fmt::format("Failed to parse checkpoint: {}", data.error()));
  return std::optional<CheckpointData>(std::move(*data));
}

Result<std::optional<CheckpointData>> load_baseline_checkpoint(AppState& state) {
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  if (!index->baseline_checkpoint_id) return std::optional<CheckpointData>{};
  return get_checkpoint_by_id(state, *index->baseline_checkpoint_id);
}

// Reads the index alone, so it can return an id whose checkpoint file is gone, where
// load_baseline_checkpoint gives none.
Result<std::optional<std::string>> get_baseline_checkpoint_id(AppState& state) {
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  return index->baseline_checkpoint_id;
}

}  // namespace velna
