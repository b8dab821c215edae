#pragma once
// What a project holds now that a checkpoint does not: the Markdown files
// added since it was taken, a move told apart as a move (the new file holds
// the very text of a checkpoint file that is gone from its place). A restore
// writes the checkpoint's files back and leaves these alone; the page lists
// them so that the person can see, and choose to remove, what stays.
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace velna {

struct CheckpointAddition {
  std::string file_path;
  std::optional<std::string> moved_from;  // the checkpoint file it came from, for a move
  bool operator==(const CheckpointAddition&) const = default;
};

constexpr auto json_desc(json::Type<CheckpointAddition>) {
  return json::record<CheckpointAddition>("CheckpointAddition",
                                          json::field("file_path", &CheckpointAddition::file_path),
                                          json::field("moved_from", &CheckpointAddition::moved_from));
}

// The Markdown files of the project that a checkpoint would take (readable
// as UTF-8) and this checkpoint does not hold, sorted by path. Only those
// files and the checkpoint's files gone from disk are read. A file whose text (line ends
// folded) equals the text of a checkpoint file that is gone is a move of
// it; each gone file explains one move at most. "Checkpoint not found",
// "No root path set", "Invalid root: {}" and the store's errors. Takes no
// lock but the root path's, to copy it.
Result<std::vector<CheckpointAddition>> get_checkpoint_additions(AppState& state, const std::string& checkpoint_id);

}  // namespace velna
