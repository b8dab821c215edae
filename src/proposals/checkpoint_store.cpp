#include "proposals/checkpoint_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/file_read.hpp"
#include "state/atomic_store.hpp"
#include "state/data_dirs.hpp"

namespace velna {
namespace fs = std::filesystem;

std::optional<fs::path> checkpoints_dir(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return std::nullopt;
  return project_data_dir(*root) / "checkpoints";
}

Result<fs::path> ensure_checkpoints_dir(AppState& state) {
  const auto root = root_path_copy(state);
  if (!root) return fail(std::string(kNoRootPathConfigured));
  if (auto data = ensure_project_data_dir(*root); !data) return data.failure();
  const auto dir = checkpoints_dir(state);
  if (!dir) return fail(std::string(kNoRootPathConfigured));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("Failed to create checkpoints directory: {}", os_error_text(ec)));
  return *dir;
}

Result<CheckpointIndex> load_checkpoint_index(AppState& state) {
  const auto dir = checkpoints_dir(state);
  if (!dir) return CheckpointIndex{};
  const fs::path file = *dir / "index.json";
  if (!path_metadata_ok(file)) return CheckpointIndex{};
  auto text = read_utf8_file(file);
  if (!text) return fail(fmt::format("Failed to read checkpoint index: {}", text.error()));
  auto index = deserialize_checkpoint_index(text->bytes);
  if (!index) return fail(fmt::format("Failed to parse checkpoint index: {}", index.error()));
  return std::move(*index);
}

Status save_checkpoint_index(AppState& state, const CheckpointIndex& index) {
  auto dir = ensure_checkpoints_dir(state);
  if (!dir) return dir.failure();
  if (auto st = write_atomic(*dir / "index.json", serialize_checkpoint_index_pretty(index)); !st) {
    return fail(fmt::format("Failed to write checkpoint index: {}", st.error()));
  }
  return {};
}

bool is_usable_checkpoint_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

fs::path checkpoint_file_path(const fs::path& dir, const std::string& id) { return dir / (id + ".json"); }

Result<std::optional<CheckpointData>> get_checkpoint_by_id(AppState& state, const std::string& id) {
  const auto dir = checkpoints_dir(state);
  if (!dir) return fail(std::string(kNoRootPathConfigured));
  if (!is_usable_checkpoint_id(id)) return std::optional<CheckpointData>{};
  const fs::path file = checkpoint_file_path(*dir, id);
  if (!path_metadata_ok(file)) return std::optional<CheckpointData>{};
  auto text = read_utf8_file(file);
  if (!text) return fail(fmt::format("Failed to read checkpoint: {}", text.error()));
  auto data = deserialize_checkpoint_data(text->bytes);
  if (!data) return fail(fmt::format("Failed to parse checkpoint: {}", data.error()));
  return std::optional<CheckpointData>(std::move(*data));
}

Result<std::optional<CheckpointData>> load_baseline_checkpoint(AppState& state) {
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  if (!index->baseline_checkpoint_id) return std::optional<CheckpointData>{};
  return get_checkpoint_by_id(state, *index->baseline_checkpoint_id);
}

Result<std::optional<std::string>> get_baseline_checkpoint_id(AppState& state) {
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  return index->baseline_checkpoint_id;
}

}  // namespace velna
