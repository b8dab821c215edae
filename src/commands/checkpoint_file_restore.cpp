// restore_file_from_checkpoint: one file back from a checkpoint.
#include "commands/checkpoint_file_restore.hpp"

#include <fmt/format.h>

#include "commands/project_paths.hpp"
#include "graph/graph_open.hpp"
#include "platform/desktop.hpp"
#include "platform/error_text.hpp"
#include "platform/fd_io.hpp"
#include "proposals/checkpoint_store.hpp"
#include "state/atomic_store.hpp"

namespace velna {
namespace fs = std::filesystem;

Status restore_file_from_checkpoint(AppState& state, const std::string& checkpoint_id, const std::string& file_path) {
  auto checkpoint = get_checkpoint_by_id(state, checkpoint_id);
  if (!checkpoint) return checkpoint.failure();
  if (!*checkpoint) return fail("Checkpoint not found");
  auto root = project_root(state);
  if (!root) return root.failure();
  if (auto st = check_relative_path(file_path); !st) return st;
  auto location = resolve_project_location(*root, file_path);
  if (!location) return location.failure();
  auto canonical_root = canonical_path(*root);
  if (canonical_root && *location == *canonical_root) return fail(std::string(kInvalidPathCharacters));

  const auto& states = (*checkpoint)->file_states;
  if (const auto it = states.find(file_path); it != states.end()) {
    std::error_code ec;
    fs::create_directories(location->parent_path(), ec);
    if (ec) return fail(fmt::format("Failed to create directory: {}", os_error_text(ec)));
    // Replaced whole, so a failed write (a full disk) leaves the file as it was.
    if (auto st = write_atomic(*location, it->second); !st) return fail(fmt::format("Failed to write file: {}", st.error()));
    refresh_graph_after_changes(state, *root, {file_path});
    return {};
  }
  const fs::path target = join_project_path(*root, file_path);
  if (!exists_no_follow(target)) return fail("File doesn't exist and wasn't in checkpoint");
  if (auto st = move_to_trash(target); !st) return fail(fmt::format("Failed to delete file: {}", st.error()));
  refresh_graph_after_changes(state, *root, {file_path});
  return {};
}

}  // namespace velna
