#include "proposals/checkpoint_take.hpp"

#include <fmt/format.h>

#include "platform/file_read.hpp"
#include "proposals/checkpoint_store.hpp"
#include "state/atomic_store.hpp"
#include "state/walkers.hpp"
#include "support/ids.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

std::string fold_crlf(std::string text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[out++] = text[i];
  }
  text.resize(out);
  return text;
}

}  // namespace

Result<Checkpoint> take_checkpoint(AppState& state, CheckpointTrigger trigger,
                                   const std::optional<std::string>& description) {
  auto dir = ensure_checkpoints_dir(state);
  if (!dir) return dir.failure();
  const auto root = root_path_copy(state);
  if (!root) return fail("No root path set");

  CheckpointData data{short_uuid_id(7), utc_now(), trigger, description, {}};
  for (const auto& rel : walk_markdown_files(*root, *root)) {
    auto text = read_utf8_file(fs::path(*root) / rel);
    if (text) data.file_states.insert_or_assign(rel, fold_crlf(std::move(text->bytes)));
  }
  if (auto st = write_atomic(*dir / (data.id + ".json"), serialize_checkpoint_data_pretty(data)); !st) {
    return fail(fmt::format("Failed to write checkpoint: {}", st.error()));
  }

  Checkpoint summary{data.id, data.timestamp, data.trigger, data.description, data.file_states.size()};
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();
  index->checkpoints.insert(index->checkpoints.begin(), summary);
  index->baseline_checkpoint_id = summary.id;
  if (auto st = save_checkpoint_index(state, *index); !st) return st.failure();
  // Taking a checkpoint deletes no other checkpoint.
  return summary;
}

}  // namespace velna
