// Taking a checkpoint of the project's Markdown files.
#include "proposals/checkpoint_take.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "proposals/checkpoint_pruning.hpp"
#include "proposals/checkpoint_store.hpp"
#include "proposals/proposal_queries.hpp"
#include "state/walkers.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace velna {
namespace fs = std::filesystem;
namespace {

constexpr int kIdDraws = 16;

// Writes the whole file under a temp name, then links it to its name, which
// fails when the name is taken; true when written, false when taken.
Result<bool> write_new_file(const fs::path& target, std::string_view bytes) {
  const fs::path temp = fmt::format("{}.tmp.{}", target.native(), ::getpid());
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(os_error_text(errno));
    int err = write_all(fd.fd, bytes);
    if (err == 0 && ::fsync(fd.fd) != 0) err = errno;
    if (err != 0) {
      ::unlink(temp.c_str());
      return fail(os_error_text(err));
    }
  }
  const int linked = ::link(temp.c_str(), target.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return fail(os_error_text(err));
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
  auto index = load_checkpoint_index(state);
  if (!index) return index.failure();

  CheckpointData data{"", utc_now(), trigger, description, {}};
  for (const auto& rel : walk_markdown_files(*root, *root)) {
    auto text = read_utf8_file(fs::path(*root) / rel);
    if (text) data.file_states.insert_or_assign(rel, fold_crlf(std::move(text->bytes)));
  }
  // The id names no file and no summary (a summary may outlive its file).
  auto listed = [&](const std::string& id) {
    return std::any_of(index->checkpoints.begin(), index->checkpoints.end(), [&](const Checkpoint& c) { return c.id == id; });
  };
  for (int draw = 0; data.id.empty(); ++draw) {
    if (draw == kIdDraws) return fail("Failed to write checkpoint: no free checkpoint id");
    std::string id = short_uuid_id(7);
    if (listed(id)) continue;
    data.id = id;
    auto written = write_new_file(checkpoint_file_path(*dir, id), serialize_checkpoint_data_pretty(data));
    if (!written) return fail(fmt::format("Failed to write checkpoint: {}", written.error()));
    if (!*written) data.id.clear();
  }

  Checkpoint summary{data.id, data.timestamp, data.trigger, data.description, data.file_states.size()};
  index->checkpoints.insert(index->checkpoints.begin(), summary);
  index->baseline_checkpoint_id = summary.id;
  if (auto st = save_checkpoint_index(state, *index); !st) return st.failure();

  const auto pruning = with_lock(state.preferences, [](const Preferences& p) { return p.checkpoint_pruning; });
  if (pruning.enabled) {
    if (auto pruned = prune_checkpoints(state, pruning); !pruned) {
      print_line(fmt::format("Warning: Checkpoint pruning failed: {}", pruned.error()));
    }
  }
  return summary;
}

}  // namespace velna
