// Taking a checkpoint of the project's Markdown files.
#include "proposals/checkpoint_take.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "platform/project_dir.hpp"
#include "proposals/checkpoint_pruning.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/proposal_queries.hpp"
#include "state/documents.hpp"
#include "state/preferences_store.hpp"
#include "state/walkers.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr int kIdDraws = 16;

// Writes the whole file under a temp name, then gives it its name, which
// fails when the name is taken; true when written, false when taken.
Result<bool> write_new_file(const ProjectDir& dir, const std::string& rel, std::string_view bytes) {
  auto parent = open_parent(dir, rel, Links::None);
  if (!parent) return parent.failure();
  auto temp = create_temp_beside(parent->dir.fd, parent->name, std::nullopt, TempStyle::Store);
  if (!temp) return temp.failure();
  if (auto placed = place_new_with(*temp, bytes); !placed) {
    if (placed.error_code() == EEXIST) return false;
    return placed.failure();
  }
  return true;
}

}  // namespace

Result<Checkpoint> create_checkpoint(AppState& state, const std::string& trigger,
                                     const std::optional<std::string>& description) {
  if (trigger == "manual") return take_checkpoint(state, CheckpointTrigger::Manual, description);
  if (trigger == "pre_accept") return take_checkpoint(state, CheckpointTrigger::PreAccept, description);
  return fail(fmt::format("Invalid trigger type: {}", trigger));
}

Result<Checkpoint> take_checkpoint(AppState& state, CheckpointTrigger trigger,
                                   const std::optional<std::string>& description) {
  auto dir = ensure_checkpoints_dir(state);
  if (!dir) return dir.failure();
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");

  CheckpointData data{"", utc_now(), trigger, description, {}};
  for (const auto& rel : walk_markdown_files(*root, *root)) {
    auto text = read_document(*dir, rel);
    if (text && is_valid_utf8(*text)) data.file_states.insert_or_assign(rel, fold_crlf(std::move(*text)));
  }
  // The documents are read before the index is locked: another process
  // waits only for the index's own change.
  auto lock = lock_checkpoint_index(state);
  if (!lock) return lock.failure();
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  // The id names no file and no summary (a summary may outlive its file).
  auto listed = [&](const std::string& id) {
    return std::any_of(index->checkpoints.begin(), index->checkpoints.end(), [&](const Checkpoint& c) { return c.id == id; });
  };
  for (int draw = 0; data.id.empty(); ++draw) {
    if (draw == kIdDraws) return fail("Failed to write checkpoint: no free checkpoint id");
    std::string id = short_uuid_id(7);
    if (listed(id)) continue;
    data.id = id;
    auto written = write_new_file(*dir, checkpoint_file_rel(id), serialize_checkpoint_data_pretty(data));
    if (!written) return fail(fmt::format("Failed to write checkpoint: {}", written.error()));
    if (!*written) data.id.clear();
  }

  Checkpoint summary{data.id, data.timestamp, data.trigger, data.description, data.file_states.size()};
  index->checkpoints.insert(index->checkpoints.begin(), summary);
  index->baseline_checkpoint_id = summary.id;
  if (auto st = save_checkpoint_index(state, *index); !st) return st.failure();
  release_file_lock(*lock);
  // The checkpoint's name and the index's are durable: each write flushed
  // its folder, and the folders above were flushed when they were made.

  // Pruning follows the stored preferences: a session that never read them
  // holds the built-in defaults, which would prune with pruning switched off.
  if (auto loaded = load_preferences(state); !loaded) {
    print_line(fmt::format("Warning: Checkpoint pruning skipped: {}", loaded.error()));
    return summary;
  }
  const auto pruning = with_lock(state.preferences, [](const Preferences& p) { return p.checkpoint_pruning; });
  if (pruning.enabled) {
    if (auto pruned = prune_checkpoints(state, pruning); !pruned) {
      print_line(fmt::format("Warning: Checkpoint pruning failed: {}", pruned.error()));
    }
  }
  return summary;
}

}  // namespace velna
