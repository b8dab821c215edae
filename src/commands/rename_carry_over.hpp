#pragma once
// After a file or folder moved inside the project, every record the system
// keeps per path moves with it. One list of steps, run in order; each
// subsystem that keeps records by path adds its own step to the list. Every
// step is best effort: it reports nothing and cannot fail the rename.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "state/app_state.hpp"

namespace velna {

struct RenameMove {
  std::filesystem::path root;
  std::string old_path;  // project-relative, exactly as the command received it
  std::string new_path;
  bool is_folder = false;
  // The files whose version history moves, as (old path, new path): the file
  // itself, or in a folder move every versioned file below the folder. Listed
  // by carry_over_rename before any step runs, since the history step changes
  // what a later listing would find.
  std::vector<std::pair<std::string, std::string>> history_moves;
};

using CarryOverStep = void (*)(AppState& state, const RenameMove& move);

// The steps in the order they run.
std::span<const CarryOverStep> rename_carry_over_steps();

void carry_over_rename(AppState& state, const RenameMove& move);

// The re-keying rule of a folder move: the key itself, or a key below it
// ("old/..."), gets the new path in place of the old; other keys (a sibling
// "old-2") do not move.
std::optional<std::string> rekeyed(const std::string& key, const std::string& old_path, const std::string& new_path);

}  // namespace velna
